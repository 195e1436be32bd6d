"""Tiny stand-ins for a Moonshine encoder-decoder, written as model
directories (encoder_model.onnx, decoder_model_merged.onnx, tokenizer.json)
under the directory given as the first argument. The decoders take the real
inputs, including the 32 cache arrays of the Base size (8 layers, 8 heads,
head size 52).

script      the encoder answers last_hidden_state [1, 1, 1] = the mean sample
            and has no attention_mask; the decoder reads encoder_attention_mask
            and chooses its token by the length of its decoder cache, so the
            ids spell "Hello world!" (or "Goodbye world!" when the mean sample
            is negative) only when the cache is fed back, the first step runs
            without the cached branch and the encoder entries are kept from the
            first step; otherwise "WRONG" appears or the run fails.
endless     the encoder reads attention_mask; the decoder has no
            encoder_attention_mask and no cache outputs and scores ids 5 and 9
            equally highest at every step, so it never ends.
no_hidden   the encoder's output is called "hidden".
no_logits   the decoder's output is called "scores".
int_cache   the decoder answers id 5 and an int64 present.0.decoder.key.
empty_row   the decoder's logits are [1, 1, 0].
flat        the decoder's logits are [1, 16].
"""
import json
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
LAYERS = 8
HEADS = 8
HEAD = 52
VOCAB = 16

PIECES = {
    "<unk>": 0, "<s>": 1, "</s>": 2, "▁WRONG": 3, "<0x21>": 4, "▁Hello": 5, "▁world": 6, "▁Goodbye": 7,
    "<0xE4>": 8, "▁la": 9, "<0xBD>": 10, "<0xA0>": 11,
}


def tokenizer():
    return {
        "version": "1.0",
        "added_tokens": [
            {"id": 0, "content": "<unk>", "special": True},
            {"id": 1, "content": "<s>", "special": True},
            {"id": 2, "content": "</s>", "special": True},
        ],
        "model": {"type": "BPE", "byte_fallback": True, "vocab": PIECES},
    }


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def cache_names(prefix):
    return [f"{prefix}.{layer}.{kind}.{part}" for layer in range(LAYERS) for kind in ("decoder", "encoder")
            for part in ("key", "value")]


def save(path, nodes, graph_inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, path.parent.name + "_" + path.stem, graph_inputs, outputs,
                              initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def encoder(path, mask, output="last_hidden_state"):
    inputs = [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "n"])]
    nodes = []
    audio = "input_values"
    if mask:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"]))
        nodes += [helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
                  helper.make_node("Mul", ["input_values", "mask_f"], ["masked"])]
        audio = "masked"
    nodes += [helper.make_node("ReduceMean", [audio], ["mean"], axes=[1], keepdims=1),
              helper.make_node("Unsqueeze", ["mean", "axis2"], [output])]
    out = helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 1, 1])
    save(path, nodes, inputs, [out], [const("axis2", [2], np.int64)])


def decoder_inputs(mask):
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 1]),
        helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "frames", "dim"]),
        helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1]),
    ]
    if mask:
        inputs.append(helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, [1, "n"]))
    for name in cache_names("past_key_values"):
        inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", HEADS, "len", HEAD]))
    return inputs


def script_decoder(path):
    # Rows 0..3: "▁Hello" "▁world" "!" end; rows 20..23 the same with
    # "▁Goodbye"; every other row "▁WRONG".
    rows = np.full(40, 3, dtype=np.int64)
    rows[0:4] = [5, 6, 4, 2]
    rows[20:24] = [7, 6, 4, 2]
    table = np.full((40, VOCAB), -5.0, dtype=np.float32)
    for r, t in enumerate(rows):
        table[r, t] = 5.0

    then_nodes, else_nodes, then_outs, else_outs = [], [], [], []
    for name in cache_names("past_key_values"):
        present = name.replace("past_key_values.", "present.")
        t_out, e_out = "then_" + present, "else_" + present
        if ".decoder." in name:
            then_nodes.append(helper.make_node("Concat", [name, "step_kv"], [t_out], axis=2))
            else_nodes.append(helper.make_node("Identity", ["step_kv"], [e_out]))
        else:
            # A cached step's encoder entries grow: taking them would be seen.
            then_nodes.append(helper.make_node("Concat", [name, "step_kv"], [t_out], axis=2))
            else_nodes.append(helper.make_node("Identity", ["enc_kv"], [e_out]))
        then_outs.append(helper.make_tensor_value_info(t_out, TensorProto.FLOAT, ["b", HEADS, "l", HEAD]))
        else_outs.append(helper.make_tensor_value_info(e_out, TensorProto.FLOAT, ["b", HEADS, "l", HEAD]))
    then_graph = helper.make_graph(then_nodes, "cached", [], then_outs)
    else_graph = helper.make_graph(else_nodes, "first", [], else_outs)
    presents = [n.replace("past_key_values.", "present.") for n in cache_names("past_key_values")]

    nodes = [
        helper.make_node("Squeeze", ["use_cache_branch"], ["cond"]),
        helper.make_node("If", ["cond"], presents, then_branch=then_graph, else_branch=else_graph),
        # Decoder length after this step, 1 at the first.
        helper.make_node("Shape", ["present.0.decoder.key"], ["dec_len"], start=2, end=3),
        helper.make_node("Sub", ["dec_len", "one"], ["pos"]),
        # Encoder entries as handed in: length 1 unless a cached step replaced them.
        helper.make_node("Shape", ["past_key_values.0.encoder.key"], ["enc_len"], start=2, end=3),
        helper.make_node("Sub", ["enc_len", "one"], ["enc_extra"]),
        helper.make_node("Mul", ["enc_extra", "ten"], ["enc_shift"]),
        helper.make_node("ReduceMean", ["encoder_hidden_states"], ["hidden_mean"], keepdims=0),
        helper.make_node("Less", ["hidden_mean", "zero_f"], ["negative"]),
        helper.make_node("Cast", ["negative"], ["negative_i"], to=TensorProto.INT64),
        helper.make_node("Mul", ["negative_i", "twenty"], ["neg_shift"]),
        helper.make_node("Add", ["pos", "enc_shift"], ["idx0"]),
        helper.make_node("Add", ["idx0", "neg_shift"], ["idx1"]),
        # The mask must be all ones.
        helper.make_node("ReduceMin", ["encoder_attention_mask"], ["mask_min"], keepdims=0),
        helper.make_node("Sub", ["one_s", "mask_min"], ["mask_off"]),
        helper.make_node("Mul", ["mask_off", "ten"], ["mask_shift"]),
        helper.make_node("Add", ["idx1", "mask_shift"], ["idx2"]),
        helper.make_node("Min", ["idx2", "last_row"], ["idx3"]),
        helper.make_node("Reshape", ["idx3", "shape11"], ["idx"]),
        helper.make_node("Gather", ["table", "idx"], ["logits"], axis=0),
    ]
    inits = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.zeros((1, HEADS, 1, HEAD), np.float32), "step_kv"),
        numpy_helper.from_array(np.full((1, HEADS, 1, HEAD), 0.5, np.float32), "enc_kv"),
        const("one", [1], np.int64), const("one_s", 1, np.int64), const("ten", [10], np.int64),
        const("twenty", 20, np.int64), const("zero_f", 0.0, np.float32), const("last_row", [39], np.int64),
        const("shape11", [1, 1], np.int64),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, VOCAB])]
    outputs += [helper.make_tensor_value_info(p, TensorProto.FLOAT, ["b", HEADS, "l", HEAD]) for p in presents]
    save(path, nodes, decoder_inputs(True), outputs, inits)


def constant_decoder(path, scores, logits_name="logits", extra_int_cache=False):
    scores = np.asarray(scores, np.float32)
    nodes = [
        helper.make_node("ReduceSum", ["encoder_hidden_states"], ["h"], keepdims=0),
        helper.make_node("Mul", ["h", "zero_f"], ["nothing"]),
        helper.make_node("Add", ["scores_c", "nothing"], [logits_name]),
    ]
    inits = [numpy_helper.from_array(scores, "scores_c"), const("zero_f", 0.0, np.float32)]
    outputs = [helper.make_tensor_value_info(logits_name, TensorProto.FLOAT, list(scores.shape))]
    if extra_int_cache:
        inits.append(numpy_helper.from_array(np.zeros((1, HEADS, 1, HEAD), np.int64), "int_kv"))
        nodes.append(helper.make_node("Identity", ["int_kv"], ["present.0.decoder.key"]))
        outputs.append(helper.make_tensor_value_info("present.0.decoder.key", TensorProto.INT64,
                                                     [1, HEADS, 1, HEAD]))
    save(path, nodes, decoder_inputs(False), outputs, inits)


def tie_scores():
    s = np.zeros((1, 1, VOCAB), np.float32)
    s[0, 0, 5] = s[0, 0, 9] = 1.0
    return s


def favour(token):
    s = np.zeros((1, 1, VOCAB), np.float32)
    s[0, 0, token] = 1.0
    return s


def main():
    root = Path(sys.argv[1])
    dirs = {
        "script": (lambda p: encoder(p, mask=False), script_decoder),
        "endless": (lambda p: encoder(p, mask=True), lambda p: constant_decoder(p, tie_scores())),
        "no_hidden": (lambda p: encoder(p, mask=True, output="hidden"), lambda p: constant_decoder(p, tie_scores())),
        "no_logits": (lambda p: encoder(p, mask=True), lambda p: constant_decoder(p, tie_scores(), "scores")),
        "int_cache": (lambda p: encoder(p, mask=True), lambda p: constant_decoder(p, favour(5), extra_int_cache=True)),
        "empty_row": (lambda p: encoder(p, mask=True), lambda p: constant_decoder(p, np.zeros((1, 1, 0)))),
        "flat": (lambda p: encoder(p, mask=True), lambda p: constant_decoder(p, np.zeros((1, VOCAB)))),
    }
    for name, (make_encoder, make_decoder) in dirs.items():
        d = root / name
        make_encoder(d / "encoder_model.onnx")
        make_decoder(d / "decoder_model_merged.onnx")
        (d / "tokenizer.json").write_text(json.dumps(tokenizer(), ensure_ascii=False), encoding="utf-8")


if __name__ == "__main__":
    main()
