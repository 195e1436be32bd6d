"""Tiny stand-ins for SenseVoice models, written into the directory given as
the first argument, with the token tables and a feature reference.

Normal models take "x" [1, R, 560] float, "x_length" [1] int32, "language"
[1] int32 and "text_norm" [1] int32 and answer "logits" [1, R + 4, 64], one
frame per class index of the sequence

  50 51 52 53 L L 0 N C 62 0 0 ...   cut to R + 4 frames

where 50..53 are the four tags, L = language + 20 + (x_length - R), N =
text_norm + 20, C = 60 when the mean of x is above 0 (the features were
normalised) else 61, and 62 is "'s". With tokens.txt and the default ids an
English request with normalisation decodes to "en itn normalised's".

normal.onnx        the above; neg_mean 30 and inv_stddev 1 for all 560 columns
no_cmvn.onnx       the above without normalisation vectors
partial_lang.onnx  only lang_zh = 5 and lang_en = 6 (and an unreadable lang_ja)
short_cmvn.onnx    neg_mean and inv_stddev of three values
zero_shift.onnx    lfr_window_shift 0
no_vocab.onnx, spaced_lfr.onnx, double_comma.onnx, bad_blank.onnx, big_shift.onnx
                   metadata the load must refuse
nano.onnx          a Nano model: input "x" alone, comment "FunASR Nano", class
                   sequence 40 0 41 42 42 C, tokens in nano_tokens.txt (base64)
few_inputs.onnx    the Nano graph without the Nano comment
flat.onnx          logits of two dimensions
short_logits.onnx  R + 3 frames
batch2.onnx        two batch entries
int_output.onnx    int64 logits

fbank_input.f32 and fbank_reference.f32: a test signal and its log-mel
filterbank features (T x 80), computed here in float64 from the definitions.
"""
import base64
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CLASSES = 64
WIDTH = 560
OPSET = 13
CMVN_ON, CMVN_OFF = 60, 61


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def normal_inputs():
    return [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "R", WIDTH]),
        helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1]),
    ]


def nano_inputs():
    return [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "R", WIDTH])]


def common_nodes():
    """R (as a one-value vector) and the CMVN probe C."""
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Slice", ["x_shape", "i1", "i2"], ["r"]),
        helper.make_node("ReduceMean", ["x"], ["x_mean"], keepdims=0),
        helper.make_node("Greater", ["x_mean", "f0"], ["positive"]),
        helper.make_node("Cast", ["positive"], ["positive_i"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["positive_i", "i1"], ["positive_v"]),
        helper.make_node("Sub", ["c_off", "positive_v"], ["c"]),
    ]
    inits = [
        const("i1", [1], np.int64),
        const("i2", [2], np.int64),
        const("f0", 0.0, np.float32),
        const("c_off", [CMVN_OFF], np.int64),
        const("i0", [0], np.int64),
        const("tail", [0] * 2000, np.int64),
        const("depth", CLASSES, np.int64),
        const("onehot_values", [-5.0, 5.0], np.float32),
    ]
    return nodes, inits


def logits_nodes(seq, frames_offset, tail, out, inits):
    """One-hot frames of the class sequence `seq`, cut to R + offset frames,
    followed by the variant's tail."""
    inits.append(const("frames_offset", [frames_offset], np.int64))
    nodes = [
        helper.make_node("Add", ["r", "frames_offset"], ["frames_end"]),
        helper.make_node("Slice", [seq, "i0", "frames_end"], ["idx"]),
        helper.make_node("Unsqueeze", ["idx", "i0"], ["idx2"]),
        helper.make_node("OneHot", ["idx2", "depth", "onehot_values"], ["onehot"], axis=-1),
    ]
    if tail == "flat":
        nodes.append(helper.make_node("ReduceSum", ["onehot", "i2"], [out], keepdims=0))
    elif tail == "batch2":
        nodes.append(helper.make_node("Concat", ["onehot", "onehot"], [out], axis=0))
    elif tail == "int":
        nodes.append(helper.make_node("Cast", ["onehot"], [out], to=TensorProto.INT64))
    else:
        nodes.append(helper.make_node("Identity", ["onehot"], [out]))
    return nodes


def save(path, nodes, inits, graph_inputs, out_type, out_dims, meta):
    out = helper.make_tensor_value_info("logits", out_type, out_dims)
    graph = helper.make_graph(nodes, path.stem, graph_inputs, [out], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    helper.set_model_props(model, meta)
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def out_spec(tail):
    if tail == "flat":
        return TensorProto.FLOAT, [1, "frames"]
    if tail == "batch2":
        return TensorProto.FLOAT, [2, "frames", CLASSES]
    if tail == "int":
        return TensorProto.INT64, [1, "frames", CLASSES]
    return TensorProto.FLOAT, [1, "frames", CLASSES]


def normal_model(path, meta, tail="", frames_offset=4):
    nodes, inits = common_nodes()
    nodes += [
        helper.make_node("Cast", ["x_length"], ["len64"], to=TensorProto.INT64),
        helper.make_node("Sub", ["len64", "r"], ["len_diff"]),
        helper.make_node("Cast", ["language"], ["lang64"], to=TensorProto.INT64),
        helper.make_node("Add", ["lang64", "twenty"], ["lang20"]),
        helper.make_node("Add", ["lang20", "len_diff"], ["l"]),
        helper.make_node("Cast", ["text_norm"], ["norm64"], to=TensorProto.INT64),
        helper.make_node("Add", ["norm64", "twenty"], ["n"]),
        helper.make_node("Concat", ["tags", "l", "l", "i0", "n", "c", "apostrophe", "tail"], ["seq"], axis=0),
    ]
    inits += [const("twenty", [20], np.int64), const("tags", [50, 51, 52, 53], np.int64),
              const("apostrophe", [62], np.int64)]
    nodes += logits_nodes("seq", frames_offset, tail, "logits", inits)
    save(path, nodes, inits, normal_inputs(), *out_spec(tail), meta)


def nano_graph(path, meta):
    nodes, inits = common_nodes()
    nodes.append(helper.make_node("Concat", ["nano_head", "c", "tail"], ["seq"], axis=0))
    inits.append(const("nano_head", [40, 0, 41, 42, 42], np.int64))
    nodes += logits_nodes("seq", 4, "", "logits", inits)
    save(path, nodes, inits, nano_inputs(), *out_spec(""), meta)


TOKENS = {
    0: "<blank>", 1: "<unk>", 20: "\u2581auto", 23: "\u2581zh", 24: "\u2581en", 25: "\u2581five", 26: "\u2581six",
    27: "\u2581yue", 31: "\u2581ja", 32: "\u2581ko", 34: "\u2581itn", 35: "\u2581plain", 50: "<|en|>",
    51: "<|NEUTRAL|>", 52: "<|Speech|>", 53: "<|withitn|>", CMVN_ON: "\u2581normalised", CMVN_OFF: "\u2581raw",
    62: "'s",
}

NANO_TOKENS = {0: "<blank>", 40: "\u2581你好", 41: "\u2581世界", CMVN_OFF: "\u2581raw", CMVN_ON: "\u2581normalised"}


def write_tokens(path, table, encode=False):
    lines = []
    for i, text in table.items():
        if encode:
            text = base64.b64encode(text.encode()).decode()
        lines.append(f"{text} {i}\n")
    if encode:
        lines.append("@@ 42\n")  # not base64: kept as it is
    path.write_text("".join(lines), encoding="utf-8")


def reference_fbank(samples):
    """Log-mel filterbank energies from the definitions, in float64."""
    x = samples.astype(np.float64) * 32768.0
    if len(x) < 400:
        return np.zeros((0, 80))
    frames = (len(x) - 400) // 160 + 1
    j = np.arange(400)
    window = 0.54 - 0.46 * np.cos(2 * np.pi * j / 399)
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    points = np.linspace(mel(20.0), mel(8000.0), 82)
    p = (np.exp(points / 1127.0) - 1.0) * 700.0 * 512 / 16000
    k = np.arange(257, dtype=np.float64)
    fb = np.zeros((80, 257))
    for b in range(80):
        left, centre, right = p[b], p[b + 1], p[b + 2]
        rising = (left < k) & (k < centre)
        falling = (centre <= k) & (k < right)
        fb[b] = np.where(rising, (k - left) / (centre - left), np.where(falling, (right - k) / (right - centre), 0.0))
    out = np.zeros((frames, 80))
    for t in range(frames):
        f = x[160 * t:160 * t + 400].copy()
        emphasised = np.empty_like(f)
        emphasised[1:] = f[1:] - 0.97 * f[:-1]
        emphasised[0] = f[0] * (1 - 0.97)
        power = np.abs(np.fft.fft(emphasised * window, n=512)[:257]) ** 2
        out[t] = np.log(np.maximum(fb @ power, 1e-10))
    return out


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    cmvn = {"neg_mean": ", ".join(["30"] * WIDTH), "inv_stddev": ",".join(["1"] * WIDTH)}
    base = {"vocab_size": "64", "comment": "SenseVoice small stand-in"}
    normal_model(out / "normal.onnx", {**base, **cmvn})
    normal_model(out / "no_cmvn.onnx", base)
    normal_model(out / "partial_lang.onnx", {**base, "lang_zh": "5", "lang_en": "6", "lang_ja": "x"})
    normal_model(out / "short_cmvn.onnx", {**base, "neg_mean": "1,2,3", "inv_stddev": "1,1,1"})
    normal_model(out / "zero_shift.onnx", {**base, "lfr_window_shift": "0"})
    normal_model(out / "no_vocab.onnx", {"comment": "SenseVoice"})
    normal_model(out / "spaced_lfr.onnx", {**base, "lfr_window_size": " 7"})
    normal_model(out / "double_comma.onnx", {**base, "neg_mean": "1,,2"})
    normal_model(out / "bad_blank.onnx", {**base, "blank_id": "abc"})
    normal_model(out / "big_shift.onnx", {**base, "lfr_window_shift": "2147483648"})
    normal_model(out / "flat.onnx", base, tail="flat")
    normal_model(out / "short_logits.onnx", base, frames_offset=3)
    normal_model(out / "batch2.onnx", base, tail="batch2")
    normal_model(out / "int_output.onnx", base, tail="int")
    nano_graph(out / "nano.onnx", {**base, **cmvn, "comment": "FunASR Nano", "with_itn": "bad"})
    nano_graph(out / "few_inputs.onnx", base)
    write_tokens(out / "tokens.txt", TOKENS)
    write_tokens(out / "nano_tokens.txt", NANO_TOKENS, encode=True)

    t = np.arange(4000) / 16000.0
    rng = np.random.default_rng(7)
    signal = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.1 * np.sin(2 * np.pi * 3100 * t) + 0.01 * rng.standard_normal(len(t))
    signal.astype(np.float32).tofile(out / "fbank_input.f32")
    reference_fbank(signal.astype(np.float32)).astype(np.float32).tofile(out / "fbank_reference.f32")


if __name__ == "__main__":
    main()
