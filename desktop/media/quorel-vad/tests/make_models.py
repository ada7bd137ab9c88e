"""Writes the small ONNX models of the detector's tests into a folder.

    /usr/bin/python3 make_models.py <folder>

Each model has the detector's inputs ("input" [batch, sequence], "sr", "h"
and "c" [2, batch, 64]) and computes something a test can predict:

- echo.onnx: the speech probability is the chunk's largest sample; the
  states pass through. "sr" is a scalar, as in the real model.
- echo_sr1.onnx: the same with "sr" of shape [1].
- counter.onnx: the probability is max(h + c) and each run adds 0.15 to
  both states, so chunk k since a zero state scores 0.3 k.
- no_hn.onnx, no_cn.onnx, no_output.onnx: echo.onnx without that output.
- small_hn.onnx: "hn" keeps only 32 of the 64 values of each state row.
- flat_output.onnx: "output" holds the probability as a one-dimensional [1].

Debian's python3-onnx is used (run by /usr/bin/python3); opset 17.
"""

import os
import sys

from onnx import TensorProto, checker, helper, save

FLOAT = TensorProto.FLOAT


def inputs(sr_shape):
    return [
        helper.make_tensor_value_info("input", FLOAT, ["batch", "sequence"]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, sr_shape),
        helper.make_tensor_value_info("h", FLOAT, [2, "batch", 64]),
        helper.make_tensor_value_info("c", FLOAT, [2, "batch", 64]),
    ]


def output(name, shape):
    return helper.make_tensor_value_info(name, FLOAT, shape)


def constant(name, values, dims, kind=FLOAT):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name + "_value", kind, dims, values))


def model(name, nodes, outputs, sr_shape=()):
    graph = helper.make_graph(nodes, name, inputs(list(sr_shape)), outputs)
    made = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="quorel-vad-tests")
    checker.check_model(made)
    return made


def echo_nodes(keep=("output", "hn", "cn")):
    nodes = [
        helper.make_node("ReduceMax", ["input"], ["output"], axes=[1], keepdims=1),
        helper.make_node("Identity", ["h"], ["hn"]),
        helper.make_node("Identity", ["c"], ["cn"]),
    ]
    return [node for node in nodes if node.output[0] in keep]


STATE = [2, "batch", 64]
ECHO_OUTPUTS = {"output": output("output", ["batch", 1]), "hn": output("hn", STATE), "cn": output("cn", STATE)}


def echo_without(missing):
    keep = [name for name in ECHO_OUTPUTS if name != missing]
    return model("echo_without_" + missing, echo_nodes(keep), [ECHO_OUTPUTS[name] for name in keep])


def main(folder):
    models = {
        "echo": model("echo", echo_nodes(), list(ECHO_OUTPUTS.values())),
        "echo_sr1": model("echo_sr1", echo_nodes(), list(ECHO_OUTPUTS.values()), sr_shape=[1]),
        "counter": model("counter", [
            constant("step", [0.15], []),
            helper.make_node("Add", ["h", "c"], ["sum"]),
            helper.make_node("ReduceMax", ["sum"], ["peak"], keepdims=0),
            constant("shape", [1, 1], [2], TensorProto.INT64),
            helper.make_node("Reshape", ["peak", "shape"], ["output"]),
            helper.make_node("Add", ["h", "step"], ["hn"]),
            helper.make_node("Add", ["c", "step"], ["cn"]),
        ], [output("output", [1, 1]), output("hn", STATE), output("cn", STATE)]),
        "no_hn": echo_without("hn"),
        "no_cn": echo_without("cn"),
        "no_output": echo_without("output"),
        "small_hn": model("small_hn", [
            helper.make_node("ReduceMax", ["input"], ["output"], axes=[1], keepdims=1),
            constant("starts", [0], [1], TensorProto.INT64),
            constant("ends", [32], [1], TensorProto.INT64),
            constant("axes", [2], [1], TensorProto.INT64),
            helper.make_node("Slice", ["h", "starts", "ends", "axes"], ["hn"]),
            helper.make_node("Identity", ["c"], ["cn"]),
        ], [ECHO_OUTPUTS["output"], output("hn", [2, "batch", 32]), ECHO_OUTPUTS["cn"]]),
        "flat_output": model("flat_output", [
            helper.make_node("ReduceMax", ["input"], ["peak"], axes=[0, 1], keepdims=0),
            constant("shape", [1], [1], TensorProto.INT64),
            helper.make_node("Reshape", ["peak", "shape"], ["output"]),
            helper.make_node("Identity", ["h"], ["hn"]),
            helper.make_node("Identity", ["c"], ["cn"]),
        ], [output("output", [1]), ECHO_OUTPUTS["hn"], ECHO_OUTPUTS["cn"]]),
    }
    for name, made in models.items():
        save(made, os.path.join(folder, name + ".onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
