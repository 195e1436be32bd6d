"""A tiny stand-in for a streaming Moonshine model, written into the
directory given as the first argument as <dir>/stream (five graphs,
streaming_config.json, tokenizer.bin) and <dir>/extras (broken replacements).

frontend    carries its state: every output is its input plus one
            (sample_len_out adds the chunk length); it emits one feature
            frame [mean, 0, 0, 0] per call whose frame_count is odd and whose
            sample_buffer[0], conv1_buffer[0] and conv2_buffer[0] equal
            frame_count, i.e. only while the engine hands the state back.
encoder     "encoded" = the features.
adapter     "memory" = the first 3 columns of "encoded" + pos_offset.
cross_kv    "k_cross"/"v_cross" [depth, 1, nheads, memory_len, head_dim].
decoder_kv  grows the self cache by one position per step; step 0 (an empty
            self cache) answers 10 + min(cross_len, 20), later steps 3, 4, 5,
            6, 7, 8 and then 9 for ever; id 31 always ties with the answer.

extras/cross_kv_4d.onnx     cross keys of four dimensions.
extras/encoder_short.onnx   one encoded frame fewer than asked for.
"""
import json
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
CONFIG = {
    "encoder_dim": 4, "decoder_dim": 3, "depth": 2, "nheads": 2, "head_dim": 2, "vocab_size": 32,
    "bos_id": 1, "eos_id": 2, "frame_len": 80, "total_lookahead": 0, "d_model_frontend": 3, "c1": 2, "c2": 1,
    "max_seq_len": 100,
}
TOKENS = ["<blk>", "<s>", "</s>", "▁Hi", "▁there", "<>", "", "!", "<x>", "▁la"] + [""] * 21 + ["▁tie"]
F = TensorProto.FLOAT
I = TensorProto.INT64


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def vi(name, dtype, shape):
    return helper.make_tensor_value_info(name, dtype, shape)


def save(path, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, path.stem, inputs, outputs, initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def frontend(path):
    n = helper.make_node
    nodes = [
        n("Add", ["frame_count", "one"], ["frame_count_out"]),
        n("Shape", ["audio_chunk"], ["chunk_len"], start=1, end=2),
        n("Add", ["sample_len", "chunk_len"], ["sample_len_out"]),
        n("Add", ["sample_buffer", "one_f"], ["sample_buffer_out"]),
        n("Add", ["conv1_buffer", "one_f"], ["conv1_buffer_out"]),
        n("Add", ["conv2_buffer", "one_f"], ["conv2_buffer_out"]),
        # Emit a frame on odd calls while the state comes back.
        n("Mod", ["frame_count", "two"], ["odd"]),
        n("Cast", ["frame_count", ], ["fc_f"], to=F),
        n("Slice", ["sample_buffer", "zero", "one", "one"], ["sb0"]),
        n("Reshape", ["sb0", "shape1"], ["sb0r"]),
        n("Reshape", ["conv1_buffer", "flat"], ["c1flat"]),
        n("Slice", ["c1flat", "zero", "one"], ["c10"]),
        n("Reshape", ["conv2_buffer", "flat"], ["c2flat"]),
        n("Slice", ["c2flat", "zero", "one"], ["c20"]),
        n("Equal", ["sb0r", "fc_f"], ["e1"]),
        n("Equal", ["c10", "fc_f"], ["e2"]),
        n("Equal", ["c20", "fc_f"], ["e3"]),
        n("And", ["e1", "e2"], ["e12"]),
        n("And", ["e12", "e3"], ["carried"]),
        n("Cast", ["carried"], ["carried_i"], to=I),
        n("Mul", ["odd", "carried_i"], ["emit"]),
        n("ReduceMean", ["audio_chunk"], ["mean"], keepdims=0),
        n("Mul", ["mean", "row_mask"], ["row"]),
        n("Reshape", ["row", "shape114"], ["row3"]),
        n("Slice", ["row3", "zero", "emit", "one"], ["features"]),
    ]
    inits = [const("one", [1], np.int64), const("two", [2], np.int64), const("zero", [0], np.int64),
             const("one_f", 1.0, np.float32), const("shape1", [1], np.int64), const("flat", [-1], np.int64),
             const("row_mask", [1, 0, 0, 0], np.float32), const("shape114", [1, 1, 4], np.int64)]
    inputs = [vi("audio_chunk", F, [1, "n"]), vi("sample_buffer", F, [1, 79]), vi("sample_len", I, [1]),
              vi("conv1_buffer", F, [1, 3, 4]), vi("conv2_buffer", F, [1, 2, 4]), vi("frame_count", I, [1])]
    outputs = [vi("features", F, [1, "frames", 4]), vi("sample_buffer_out", F, [1, 79]), vi("sample_len_out", I, [1]),
               vi("conv1_buffer_out", F, [1, 3, 4]), vi("conv2_buffer_out", F, [1, 2, 4]),
               vi("frame_count_out", I, [1])]
    save(path, nodes, inputs, outputs, inits)


def encoder(path, short=False):
    nodes = [helper.make_node("Identity", ["features"], ["encoded"])]
    inits = []
    if short:
        nodes = [helper.make_node("Slice", ["features", "one", "big", "one"], ["encoded"])]
        inits = [const("one", [1], np.int64), const("big", [1 << 30], np.int64)]
    save(path, nodes, [vi("features", F, [1, "t", 4])], [vi("encoded", F, [1, "e", 4])], inits)


def adapter(path):
    nodes = [
        helper.make_node("Slice", ["encoded", "zero", "three", "two"], ["cols"]),
        helper.make_node("Cast", ["pos_offset"], ["pos_f"], to=F),
        helper.make_node("Add", ["cols", "pos_f"], ["memory"]),
    ]
    inits = [const("zero", [0], np.int64), const("three", [3], np.int64), const("two", [2], np.int64)]
    save(path, nodes, [vi("encoded", F, [1, "new", 4]), vi("pos_offset", I, [1])],
         [vi("memory", F, [1, "new", 3])], inits)


def cross_kv(path, four_d=False):
    expand = [1, 2, 1, 2] if four_d else [2, 1, 2, 1, 2]
    shape = [1, 1, -1, 1] if four_d else [1, 1, 1, -1, 1]
    nodes = [
        helper.make_node("ReduceSum", ["memory", "axis2"], ["s"], keepdims=0),
        helper.make_node("Reshape", ["s", "shape"], ["s5"]),
        helper.make_node("Expand", ["s5", "expand"], ["k_cross"]),
        helper.make_node("Mul", ["k_cross", "two_f"], ["v_cross"]),
    ]
    inits = [const("axis2", [2], np.int64), const("shape", shape, np.int64), const("expand", expand, np.int64),
             const("two_f", 2.0, np.float32)]
    dims = ["a"] * len(expand)
    save(path, nodes, [vi("memory", F, [1, "l", 3])], [vi("k_cross", F, dims), vi("v_cross", F, dims)], inits)


def decoder_kv(path):
    script = np.array([0, 3, 4, 5, 6, 7, 8, 9], np.int64)
    n = helper.make_node
    nodes = [
        n("Concat", ["k_self", "step_kv"], ["out_k_self"], axis=3),
        n("Concat", ["v_self", "step_kv"], ["out_v_self"], axis=3),
        n("Shape", ["k_self"], ["step"], start=3, end=4),
        n("Shape", ["out_k_cross"], ["cross"], start=3, end=4),
        n("Min", ["cross", "twenty"], ["cross_c"]),
        n("Add", ["cross_c", "ten"], ["first"]),
        n("Min", ["step", "seven"], ["step_c"]),
        n("Gather", ["script", "step_c"], ["later"], axis=0),
        n("Equal", ["step", "zero"], ["is_first"]),
        n("Where", ["is_first", "first", "later"], ["chosen"]),
        # The token fed back must be the previous answer (bos at step 0).
        n("Reshape", ["token", "shape1"], ["token1"]),
        n("Sub", ["step", "one"], ["prev_step"]),
        n("Max", ["prev_step", "zero"], ["prev_lo"]),
        n("Min", ["prev_lo", "seven"], ["prev_c"]),
        n("Gather", ["script", "prev_c"], ["prev_later"], axis=0),
        n("Equal", ["step", "one"], ["is_second"]),
        n("Where", ["is_second", "token1", "prev_later"], ["expected_mid"]),
        n("Where", ["is_first", "bos", "expected_mid"], ["expected"]),
        n("Equal", ["token1", "expected"], ["token_ok"]),
        n("Where", ["token_ok", "chosen", "wrong"], ["answer"]),
        n("Reshape", ["answer", "shape11"], ["answer11"]),
        n("OneHot", ["answer11", "depth", "values"], ["hot"], axis=-1),
        n("Add", ["hot", "tie"], ["logits"]),
    ]
    tie = np.zeros((1, 1, 32), np.float32)
    tie[0, 0, 31] = 1.0
    inits = [
        numpy_helper.from_array(np.zeros((2, 1, 2, 1, 2), np.float32), "step_kv"),
        numpy_helper.from_array(script, "script"), numpy_helper.from_array(tie, "tie"),
        const("twenty", [20], np.int64), const("ten", [10], np.int64), const("seven", [7], np.int64),
        const("zero", [0], np.int64), const("one", [1], np.int64), const("bos", [1], np.int64),
        const("wrong", [0], np.int64), const("shape1", [1], np.int64), const("shape11", [1, 1], np.int64),
        const("depth", 32, np.int64), const("values", [0.0, 1.0], np.float32),
    ]
    kv = [2, 1, 2, "s", 2]
    cross = [2, 1, 2, "c", 2]
    inputs = [vi("token", I, [1, 1]), vi("k_self", F, kv), vi("v_self", F, kv), vi("out_k_cross", F, cross),
              vi("out_v_cross", F, cross)]
    outputs = [vi("logits", F, [1, 1, 32]), vi("out_k_self", F, [2, 1, 2, "s1", 2]),
               vi("out_v_self", F, [2, 1, 2, "s1", 2])]
    save(path, nodes, inputs, outputs, inits)


def tokenizer_bin(tokens):
    out = bytearray()
    for t in tokens:
        b = t.encode("utf-8")
        if len(b) < 0x80:
            out.append(len(b))
        else:
            out += bytes([0x80 + len(b) % 128, len(b) // 128])
        out += b
    return bytes(out)


def main():
    root = Path(sys.argv[1])
    d = root / "stream"
    frontend(d / "frontend.onnx")
    encoder(d / "encoder.onnx")
    adapter(d / "adapter.onnx")
    cross_kv(d / "cross_kv.onnx")
    decoder_kv(d / "decoder_kv.onnx")
    (d / "streaming_config.json").write_text(json.dumps(CONFIG, indent=2))
    (d / "tokenizer.bin").write_bytes(tokenizer_bin(TOKENS))
    cross_kv(root / "extras" / "cross_kv_4d.onnx", four_d=True)
    encoder(root / "extras" / "encoder_short.onnx", short=True)


if __name__ == "__main__":
    main()
