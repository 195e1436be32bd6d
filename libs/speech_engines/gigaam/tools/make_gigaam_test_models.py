"""Tiny stand-ins for a GigaAM CTC model, written into the directory given as
the first argument. Each takes the real model's inputs, "features" [batch, 64,
frames] float and "feature_lengths" [batch] int64, and answers "log_probs":

tokens.onnx        [1, 17, 257]: a fixed frame sequence with repeats and
                   blanks that decodes to "Привет, мир." (the inputs are read,
                   times zero)
frames.onnx        [1, 1, 257]: one frame whose best class is
                   100 + feature_lengths[0]
echo.onnx          [batch, frames, 64]: the features transposed, so the best
                   class of frame t is the loudest band of frame t
flat.onnx          [batch, frames]: two dimensions only
empty_batch.onnx   [0, frames, 64]: no batch row
int_output.onnx    the echo as int64
wrong_inputs.onnx  the echo, but reading "audio_signal" and "length"

With --speech SAMPLES.f32 REFERENCE.f32 it also writes the log-mel features of
the raw 16 kHz float samples, computed here in float64 straight from the
definitions, band-major (64 x frames) as 32-bit floats.
"""
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BLANK = 256
CLASSES = 257
OPSET = 13

# "П" "ри" "ве" "т" "," "▁" "м" "и" "р" "." with repeats, blanks and an
# unknown token in between.
TOKEN_FRAMES = [192, 192, 256, 60, 86, 86, 256, 9, 7, 0, 1, 11, 256, 6, 26, 26, 2]


def inputs(features="features", lengths="feature_lengths"):
    return [
        helper.make_tensor_value_info(features, TensorProto.FLOAT, ["batch", 64, "frames"]),
        helper.make_tensor_value_info(lengths, TensorProto.INT64, ["batch"]),
    ]


def save(path, nodes, output, inits=(), graph_inputs=None):
    graph = helper.make_graph(nodes, path.stem, graph_inputs or inputs(), [output], initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def tokens_model(path):
    table = np.full((1, len(TOKEN_FRAMES), CLASSES), -20.0, dtype=np.float32)
    for t, c in enumerate(TOKEN_FRAMES):
        table[0, t, c] = -0.01
    nodes = [
        helper.make_node("ReduceMean", ["features"], ["f_mean"], keepdims=0),
        helper.make_node("Cast", ["feature_lengths"], ["len_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMean", ["len_f"], ["len_mean"], keepdims=0),
        helper.make_node("Add", ["f_mean", "len_mean"], ["probe"]),
        helper.make_node("Mul", ["probe", "zero"], ["nothing"]),
        helper.make_node("Add", ["table", "nothing"], ["log_probs"]),
    ]
    out = helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["batch", "frames_out", CLASSES])
    save(path, nodes, out, [numpy_helper.from_array(table, "table"), const("zero", 0.0, np.float32)])


def frames_model(path):
    nodes = [
        helper.make_node("Add", ["feature_lengths", "offset"], ["cls"]),
        helper.make_node("Reshape", ["cls", "shape11"], ["cls11"]),
        helper.make_node("OneHot", ["cls11", "depth", "values"], ["log_probs"], axis=-1),
    ]
    inits = [
        const("offset", [100], np.int64),
        const("shape11", [1, 1], np.int64),
        const("depth", CLASSES, np.int64),
        const("values", [-10.0, 0.0], np.float32),
    ]
    out = helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, [1, 1, CLASSES])
    save(path, nodes, out, inits)


def echo_nodes(features="features", lengths="feature_lengths", out="log_probs"):
    # The lengths are read too, so that a model missing them cannot pass.
    return [
        helper.make_node("Cast", [lengths], ["len_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["len_f", "zero"], ["len_zero"]),
        helper.make_node("Transpose", [features], ["ft"], perm=[0, 2, 1]),
        helper.make_node("Add", ["ft", "len_zero"], [out]),
    ], [const("zero", [0.0], np.float32)]


def echo_model(path):
    nodes, inits = echo_nodes()
    save(path, nodes, helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["batch", "frames", 64]), inits)


def flat_model(path):
    nodes, inits = echo_nodes(out="echo")
    nodes.append(helper.make_node("ReduceSum", ["echo", "axis2"], ["log_probs"], keepdims=0))
    inits.append(const("axis2", [2], np.int64))
    save(path, nodes, helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["batch", "frames"]), inits)


def empty_batch_model(path):
    nodes, inits = echo_nodes(out="echo")
    nodes.append(helper.make_node("Slice", ["echo", "i0", "i0", "i0"], ["log_probs"]))
    inits.append(const("i0", [0], np.int64))
    save(path, nodes, helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, [0, "frames", 64]), inits)


def int_output_model(path):
    nodes, inits = echo_nodes(out="echo")
    nodes.append(helper.make_node("Cast", ["echo"], ["log_probs"], to=TensorProto.INT64))
    save(path, nodes, helper.make_tensor_value_info("log_probs", TensorProto.INT64, ["batch", "frames", 64]), inits)


def wrong_inputs_model(path):
    nodes, inits = echo_nodes("audio_signal", "length")
    save(path, nodes, helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["batch", "frames", 64]), inits,
         graph_inputs=inputs("audio_signal", "length"))


def reference_log_mel(samples):
    """Log-mel features straight from the definitions, in float64."""
    n_fft, hop, bands, rate = 320, 160, 64, 16000
    if len(samples) < n_fft:
        return np.zeros((bands, 0))
    frames = (len(samples) - n_fft) // hop + 1
    i = np.arange(n_fft)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * i / n_fft)
    idx = hop * np.arange(frames)[:, None] + i[None, :]
    spectrum = np.fft.rfft(samples.astype(np.float64)[idx] * window, n=n_fft, axis=1)
    power = np.abs(spectrum) ** 2  # frames x 161

    mel_max = 2595.0 * np.log10(1.0 + 8000.0 / 700.0)
    hz = 700.0 * (10.0 ** (np.linspace(0.0, mel_max, bands + 2) / 2595.0) - 1.0)
    p = hz * n_fft / rate
    k = np.arange(n_fft // 2 + 1, dtype=np.float64)
    fb = np.zeros((bands, n_fft // 2 + 1))
    for m in range(bands):
        left, centre, right = p[m], p[m + 1], p[m + 2]
        rising = (k - left) / (centre - left)
        falling = (right - k) / (right - centre)
        fb[m] = np.where((k >= left) & (k <= centre), rising, np.where((k > centre) & (k <= right), falling, 0.0))
    mel = fb @ power.T  # bands x frames
    return np.log(np.clip(mel, 1e-9, 1e9))


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    tokens_model(out / "tokens.onnx")
    frames_model(out / "frames.onnx")
    echo_model(out / "echo.onnx")
    flat_model(out / "flat.onnx")
    empty_batch_model(out / "empty_batch.onnx")
    int_output_model(out / "int_output.onnx")
    wrong_inputs_model(out / "wrong_inputs.onnx")
    if len(sys.argv) == 5 and sys.argv[2] == "--speech":
        samples = np.fromfile(sys.argv[3], dtype=np.float32)
        reference_log_mel(samples).astype(np.float32).tofile(sys.argv[4])


if __name__ == "__main__":
    main()
