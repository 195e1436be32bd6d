"""Tiny stand-ins for the voice-activity model, written into the directory given
as the only argument. They carry the real model's tensor names so that the
plumbing around a session can be checked exactly:

probe.onnx      output = input[0] + h[0] + 1000 * c[127] + (sr - 16000)
                hn = h + 1, cn = c + 2
                input[1], input[2], input[3] are the element counts of hn, cn
                and output (128, 128, 1 in a well-formed frame), so a frame can
                ask for a malformed answer.
no_output.onnx  answers hn and cn only.
int_output.onnx answers "output" as int64.
"""
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def const(name, values, dtype):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def io():
    inputs = [
        helper.make_tensor_value_info("input", TensorProto.FLOAT, [None, None]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, [None]),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [2, None, 64]),
        helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, None, 64]),
    ]
    inits = [
        const("flat", [-1], np.int64),
        const("i0", [0], np.int64),
        const("i1", [1], np.int64),
        const("i2", [2], np.int64),
        const("i3", [3], np.int64),
        const("i4", [4], np.int64),
        const("i127", [127], np.int64),
        const("i128", [128], np.int64),
        const("one", [1.0], np.float32),
        const("two", [2.0], np.float32),
        const("thousand", [1000.0], np.float32),
        const("rate", [16000], np.int64),
    ]
    nodes = [
        helper.make_node("Reshape", ["input", "flat"], ["x"]),
        helper.make_node("Reshape", ["h", "flat"], ["hf"]),
        helper.make_node("Reshape", ["c", "flat"], ["cf"]),
        helper.make_node("Slice", ["x", "i0", "i1"], ["x0"]),
        helper.make_node("Slice", ["hf", "i0", "i1"], ["h0"]),
        helper.make_node("Slice", ["cf", "i127", "i128"], ["c127"]),
        helper.make_node("Slice", ["x", "i1", "i4"], ["ctl_f"]),
        helper.make_node("Cast", ["ctl_f"], ["ctl"], to=TensorProto.INT64),
        helper.make_node("Slice", ["ctl", "i0", "i1"], ["hn_len"]),
        helper.make_node("Slice", ["ctl", "i1", "i2"], ["cn_len"]),
        helper.make_node("Slice", ["ctl", "i2", "i3"], ["out_len"]),
        helper.make_node("Reshape", ["sr", "flat"], ["sr1"]),
        helper.make_node("Sub", ["sr1", "rate"], ["sr_off_i"]),
        helper.make_node("Cast", ["sr_off_i"], ["sr_off"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["c127", "thousand"], ["c_term"]),
        helper.make_node("Add", ["x0", "h0"], ["v1"]),
        helper.make_node("Add", ["v1", "c_term"], ["v2"]),
        helper.make_node("Add", ["v2", "sr_off"], ["value"]),
        helper.make_node("Add", ["hf", "one"], ["hf_next"]),
        helper.make_node("Add", ["cf", "two"], ["cf_next"]),
        helper.make_node("Slice", ["hf_next", "i0", "hn_len"], ["hn"]),
        helper.make_node("Slice", ["cf_next", "i0", "cn_len"], ["cn"]),
    ]
    return inputs, inits, nodes


def save(path, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, path.stem, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    state_outputs = [
        helper.make_tensor_value_info("hn", TensorProto.FLOAT, [None]),
        helper.make_tensor_value_info("cn", TensorProto.FLOAT, [None]),
    ]

    inputs, inits, nodes = io()
    nodes.append(helper.make_node("Slice", ["value", "i0", "out_len"], ["output"]))
    probability = helper.make_tensor_value_info("output", TensorProto.FLOAT, [None])
    save(out / "probe.onnx", nodes, inputs, [probability] + state_outputs, inits)

    inputs, inits, nodes = io()
    save(out / "no_output.onnx", nodes, inputs, list(state_outputs), inits)

    inputs, inits, nodes = io()
    nodes.append(helper.make_node("Cast", ["value"], ["output"], to=TensorProto.INT64))
    int_probability = helper.make_tensor_value_info("output", TensorProto.INT64, [None])
    save(out / "int_output.onnx", nodes, inputs, [int_probability] + state_outputs, inits)


if __name__ == "__main__":
    main()
