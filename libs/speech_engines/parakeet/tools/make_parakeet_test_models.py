"""Tiny stand-ins for a transducer model directory, written into the
directory given as the first argument, one sub-directory per model. Every
directory holds "nemo128.onnx", "encoder-model.onnx",
"decoder_joint-model.onnx" and "vocab.txt" with the real graphs' tensor
names.

The preprocessor turns n samples into one feature frame per 1280 samples
(the encoder's 80 ms), so n / 1280 is the valid encoder frame count. The
encoders ignore the features and answer a fixed script of frames
[1, width, 16], width = vocabulary + 1: the scores the joint should give at
that frame, then a tag unique to the frame. The script decoder answers a
frame's scores once and the blank afterwards: it remembers in state 1 the
tag of the frame it last emitted at, so emitting twice at a frame needs the
emitted state kept and a blank needs its state dropped (its blank step
writes the next frame's tag, which would swallow that frame's token).

hello/           " Hello" "," " world" "." at frames 2, 5, 9 and 12
story/           " Pay" " 3" "." "5" " now" "!" " " " ok" "?" at frames
                 0, 2, 3, 4, 5, 6, 7, 9, 11
tdt/             hello with five duration scores after the vocabulary,
                 all higher than any token score
chatter/         a joint that never answers the blank: it scores
                 targets + 1, so tokens a, b, c ... follow the last emitted
                 one
no_lengths/      hello whose encoder calls "encoded_lengths" "lengths"
empty_batch/     hello whose encoder answers no batch row
no_state_input/  hello whose joint lacks the "input_states_2" input
no_state_output/ hello whose joint calls "output_states_2" "states_2"
flat_states/     hello whose joint answers 2-dimensional states
"""
import shutil
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FRAMES = 16
SAMPLES_PER_FRAME = 1280

VOCAB = ["<unk>", "▁Hello", ",", "▁world", ".", "▁Pay", "▁3", "5", "▁now", "!", "▁", "▁ok", "?", "<blk>"]
BLANK = VOCAB.index("<blk>")
V = len(VOCAB)
WIDTH = V + 1

HELLO = {2: "▁Hello", 5: ",", 9: "▁world", 12: "."}
STORY = {0: "▁Pay", 2: "▁3", 3: ".", 4: "5", 5: "▁now", 6: "!", 7: "▁", 9: "▁ok", 11: "?"}

LETTERS = [chr(ord("a") + i) for i in range(25)]
CHATTER_VOCAB = ["<unk>"] + LETTERS + ["<blk>"]  # blank 26
STATE1 = [2, "rows", 3]
STATE2 = [1, "rows", 5]


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def save(path, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, path.stem, inputs, outputs, initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def preprocessor(path):
    nodes = [
        helper.make_node("Reshape", ["waveforms", "shape"], ["features"]),
        helper.make_node("Div", ["waveforms_lens", "per_frame"], ["features_lens"]),
    ]
    inits = [const("shape", [1, 1, -1], np.int64), const("per_frame", [SAMPLES_PER_FRAME], np.int64)]
    save(path, nodes,
         [tensor("waveforms", TensorProto.FLOAT, [1, "n"]), tensor("waveforms_lens", TensorProto.INT64, [1])],
         [tensor("features", TensorProto.FLOAT, [1, 1, "n"]), tensor("features_lens", TensorProto.INT64, [1])],
         inits)


def script_table(script, vocab=VOCAB):
    table = np.zeros((1, len(vocab) + 1, FRAMES), dtype=np.float32)
    for t in range(FRAMES):
        token = script.get(t)
        table[0, vocab.index(token) if token else vocab.index("<blk>"), t] = 1.0
        table[0, len(vocab), t] = t + 1
    return table


def encoder(path, table, lengths_name="encoded_lengths"):
    # The lengths pass through unchanged, so a recording longer than the
    # script claims more frames than there are. A table without rows
    # answers no lengths either.
    batch = table.shape[0]
    nodes = [
        helper.make_node("Identity", ["table"], ["outputs"]),
        helper.make_node("Slice", ["length", "zero", "rows"], [lengths_name]),
    ]
    width = table.shape[1]
    save(path, nodes,
         [tensor("audio_signal", TensorProto.FLOAT, [1, 1, "n"]), tensor("length", TensorProto.INT64, [1])],
         [tensor("outputs", TensorProto.FLOAT, [batch, width, FRAMES]),
          tensor(lengths_name, TensorProto.INT64, [batch])],
         [numpy_helper.from_array(table, "table"), const("zero", [0], np.int64), const("rows", [batch], np.int64)])


def decoder_inputs(width, with_state2=True):
    inputs = [
        tensor("encoder_outputs", TensorProto.FLOAT, [1, width, 1]),
        tensor("targets", TensorProto.INT32, [1, 1]),
        tensor("target_length", TensorProto.INT32, [1]),
        tensor("input_states_1", TensorProto.FLOAT, STATE1),
    ]
    if with_state2:
        inputs.append(tensor("input_states_2", TensorProto.FLOAT, STATE2))
    return inputs


def script_decoder(path, durations=0, with_state2=True, state2_name="output_states_2", flat_states=False):
    blank_scores = np.zeros(V, dtype=np.float32)
    blank_scores[BLANK] = 1.0
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat_shape"], ["frame"]),
        helper.make_node("Slice", ["frame", "zero", "v"], ["scores"]),
        helper.make_node("Slice", ["frame", "v", "w"], ["tag"]),
        helper.make_node("ReduceMax", ["input_states_1"], ["last"], keepdims=0),
        helper.make_node("Equal", ["tag", "last"], ["seen"]),
        helper.make_node("Where", ["seen", "blank_scores", "scores"], ["chosen"]),
        # A blank step answers the next frame's tag: a search that kept this
        # state would take a token at the next frame as already emitted.
        helper.make_node("Add", ["tag", "one_f"], ["following_tag"]),
        helper.make_node("Where", ["seen", "following_tag", "tag"], ["next_tag"]),
        helper.make_node("Mul", ["input_states_1", "zero_f"], ["zeros_1"]),
        helper.make_node("Add", ["zeros_1", "next_tag"], ["output_states_1"]),
    ]
    inits = [
        const("flat_shape", [WIDTH], np.int64),
        const("zero", [0], np.int64),
        const("v", [V], np.int64),
        const("w", [WIDTH], np.int64),
        numpy_helper.from_array(blank_scores, "blank_scores"),
        const("one_f", [1.0], np.float32),
        const("zero_f", [0.0], np.float32),
    ]
    if durations:
        nodes.append(helper.make_node("Concat", ["chosen", "durations"], ["all_scores"], axis=0))
        inits.append(const("durations", [5.0] * durations, np.float32))
        scores = "all_scores"
    else:
        scores = "chosen"
    nodes.append(helper.make_node("Reshape", [scores, "out_shape"], ["outputs"]))
    inits.append(const("out_shape", [1, 1, 1, V + durations], np.int64))
    if with_state2:
        if flat_states:
            nodes.append(helper.make_node("Reshape", ["input_states_2", "flat2"], [state2_name]))
            inits.append(const("flat2", [1, -1], np.int64))
        else:
            nodes.append(helper.make_node("Identity", ["input_states_2"], [state2_name]))
    else:
        nodes.append(helper.make_node("Identity", ["input_states_1"], [state2_name]))
    outputs = [
        tensor("outputs", TensorProto.FLOAT, [1, 1, 1, V + durations]),
        tensor("output_states_1", TensorProto.FLOAT, STATE1),
        tensor(state2_name, TensorProto.FLOAT, [1, "k"] if flat_states else (STATE2 if with_state2 else STATE1)),
    ]
    save(path, nodes, decoder_inputs(WIDTH, with_state2), outputs, inits)


def chatter_decoder(path):
    classes = len(CHATTER_VOCAB)
    nodes = [
        helper.make_node("Cast", ["targets"], ["t64"], to=TensorProto.INT64),
        helper.make_node("Add", ["t64", "one"], ["t1"]),
        helper.make_node("Mod", ["t1", "blank"], ["next"]),
        helper.make_node("OneHot", ["next", "depth", "values"], ["hot"], axis=-1),
        helper.make_node("Reshape", ["hot", "out_shape"], ["outputs"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits = [
        const("one", [[1]], np.int64),
        const("blank", [[classes - 1]], np.int64),
        const("depth", classes, np.int64),
        const("values", [0.0, 1.0], np.float32),
        const("out_shape", [1, 1, 1, classes], np.int64),
    ]
    outputs = [
        tensor("outputs", TensorProto.FLOAT, [1, 1, 1, classes]),
        tensor("output_states_1", TensorProto.FLOAT, STATE1),
        tensor("output_states_2", TensorProto.FLOAT, STATE2),
    ]
    save(path, nodes, decoder_inputs(classes + 1), outputs, inits)


def vocab(path, tokens):
    path.write_text("".join(f"{t} {i}\n" for i, t in enumerate(tokens)), encoding="utf-8")


def model_dir(root, name, encoder_table, decoder_kwargs=None, tokens=VOCAB, lengths_name="encoded_lengths",
              decoder_fn=None):
    d = root / name
    d.mkdir(parents=True, exist_ok=True)
    preprocessor(d / "nemo128.onnx")
    encoder(d / "encoder-model.onnx", encoder_table, lengths_name)
    if decoder_fn:
        decoder_fn(d / "decoder_joint-model.onnx")
    else:
        script_decoder(d / "decoder_joint-model.onnx", **(decoder_kwargs or {}))
    vocab(d / "vocab.txt", tokens)


def main():
    root = Path(sys.argv[1])
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    hello = script_table(HELLO)
    model_dir(root, "hello", hello)
    model_dir(root, "story", script_table(STORY))
    model_dir(root, "tdt", hello, {"durations": 5})
    model_dir(root, "chatter", np.zeros((1, len(CHATTER_VOCAB) + 1, FRAMES), dtype=np.float32),
              tokens=CHATTER_VOCAB, decoder_fn=chatter_decoder)
    model_dir(root, "no_lengths", hello, lengths_name="lengths")
    model_dir(root, "empty_batch", hello[:0])
    model_dir(root, "no_state_input", hello, {"with_state2": False})
    model_dir(root, "no_state_output", hello, {"state2_name": "states_2"})
    model_dir(root, "flat_states", hello, {"flat_states": True})
    (root / "stamp").write_text("ok\n")


if __name__ == "__main__":
    main()
