#!/usr/bin/python3
"""Writes small stand-in face models for the tests, with the input and output names and shapes of
the real ones, so that the real runtime runs them.

  detector: input "input" float32 [1,3,H,W] (B, G, R planes of 0..255); outputs cls_S, obj_S
    [1,N,1], bbox_S [1,N,4] and kps_S [1,N,10] for each stride S. The score map follows coloured
    blocks: at stride 8 cls is the cell's mean B/255 and obj its mean G/255, at stride 16 G and R,
    at stride 32 R and B. So a cyan block (B=G=255, R=0) filling one stride-8 cell gives exactly
    one detection there, a yellow one (R=G=255) a stride-16 one, a magenta one (R=B=255) a
    stride-32 one. Every box is one cell wide and high, centred on its cell (bbox = 0.5, 0.5,
    0, 0); landmarks sit at fixed places in the cell.
  embedder: input "data" float32 [1,3,S,S], output "fc1" [1,128]: a fixed linear map of the
    face's 8x8 block means, so that different faces give different embeddings (SFace's shape).
  mobilefacenet: input "input" float32 [1,3,112,112], output "output" [1,512]: likewise, 512
    values. Its "probe" variant gives the means of the three input planes as its first three
    values and zeros after them, so a test can read back what the embedder fed it.

Usage: make_models.py OUTDIR   (writes every variant the tests use)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
# Landmarks in cell units from the cell's top-left corner: eyes, nose, mouth corners.
KPS = [0.3, 0.35, 0.9, 0.35, 0.5, 0.55, 0.35, 0.75, 0.65, 0.75]
PAIRS = {8: (0, 1), 16: (1, 2), 32: (2, 0)}  # stride -> (cls plane, obj plane) of B, G, R


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector(path, size=(64, 64), strides=(8, 16, 32), drop=(), input_dims=None,
             double_output=None, short_output=None, extra_input=False, extra_outputs=(),
             nan_at=None):
    h, w = size
    nodes, inits, outputs = [], [], []
    dims = input_dims or [1, 3, h, w]
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, dims)]
    if extra_input:
        inputs.append(helper.make_tensor_value_info("second", TensorProto.FLOAT, [1]))
    inits.append(numpy_helper.from_array(np.array([1.0 / 255], np.float32), "inv255"))
    for s in strides:
        n = (h // s) * (w // s)
        pool = f"pool_{s}"
        nodes.append(helper.make_node("AveragePool", ["input"], [pool], kernel_shape=[s, s],
                                      strides=[s, s]))
        nodes.append(helper.make_node("Mul", [pool, "inv255"], [f"norm_{s}"]))
        for kind, plane in zip(("cls", "obj"), PAIRS.get(s, (0, 1))):
            inits.append(numpy_helper.from_array(np.array([plane], np.int64), f"idx_{kind}_{s}"))
            inits.append(numpy_helper.from_array(np.array([1, n, 1], np.int64), f"shape_{kind}_{s}"))
            nodes.append(helper.make_node("Gather", [f"norm_{s}", f"idx_{kind}_{s}"],
                                          [f"{kind}_plane_{s}"], axis=1))
            name = f"{kind}_{s}_v"
            if nan_at == (s, kind):
                inits.append(numpy_helper.from_array(np.array([np.nan], np.float32), f"nan_{s}"))
                nodes.append(helper.make_node("Reshape", [f"{kind}_plane_{s}", f"shape_{kind}_{s}"],
                                              [f"{kind}_pre_{s}"]))
                nodes.append(helper.make_node("Mul", [f"{kind}_pre_{s}", f"nan_{s}"], [name]))
            else:
                nodes.append(helper.make_node("Reshape", [f"{kind}_plane_{s}", f"shape_{kind}_{s}"],
                                              [name]))
        const = {
            "bbox": np.tile(np.array([0.5, 0.5, 0, 0], np.float32), (1, n, 1)),
            "kps": np.tile(np.array(KPS, np.float32), (1, n, 1)),
        }
        for kind, value in const.items():
            inits.append(numpy_helper.from_array(value, f"{kind}_c_{s}"))
            nodes.append(helper.make_node("Identity", [f"{kind}_c_{s}"], [f"{kind}_{s}_v"]))
        for kind, last in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
            name = f"{kind}_{s}"
            if name in drop:
                continue
            if name == double_output:
                nodes.append(helper.make_node("Cast", [name + "_v"], [name], to=TensorProto.DOUBLE))
                outputs.append(helper.make_tensor_value_info(name, TensorProto.DOUBLE, [1, n, last]))
            elif name == short_output:
                inits.append(numpy_helper.from_array(np.zeros((1, 1, last), np.float32), name + "_s"))
                nodes.append(helper.make_node("Identity", [name + "_s"], [name]))
                outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 1, last]))
            else:
                nodes.append(helper.make_node("Identity", [name + "_v"], [name]))
                outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, n, last]))
    for name in extra_outputs:
        nodes.append(helper.make_node("Identity", ["inv255"], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1]))
    final = outputs
    graph = helper.make_graph(nodes, "detector", inputs, final, inits)
    save(helper.make_model(graph, opset_imports=OPSET), path)


def embedder(path, size=112, outputs=1, zero=False, int_output=False, input_dims=None, nan=False):
    rng = np.random.default_rng(7)
    pooled = size // 14
    feat = 3 * pooled * pooled
    weights = rng.standard_normal((feat, 128)).astype(np.float32)
    dims = input_dims or [1, 3, size, size]
    inits = [numpy_helper.from_array(weights, "w"),
             numpy_helper.from_array(np.array([1, feat], np.int64), "flat")]
    nodes = [helper.make_node("AveragePool", ["data"], ["pooled"], kernel_shape=[14, 14],
                              strides=[14, 14]),
             helper.make_node("Reshape", ["pooled", "flat"], ["features"]),
             helper.make_node("MatMul", ["features", "w"], ["raw"])]
    if zero or nan:
        value = np.nan if nan else 0.0
        inits.append(numpy_helper.from_array(np.array([value], np.float32), "k"))
        nodes.append(helper.make_node("Mul", ["raw", "k"], ["fc1"]))
    elif int_output:
        nodes.append(helper.make_node("Cast", ["raw"], ["fc1"], to=TensorProto.INT64))
    else:
        nodes.append(helper.make_node("Identity", ["raw"], ["fc1"]))
    out_type = TensorProto.INT64 if int_output else TensorProto.FLOAT
    outs = [helper.make_tensor_value_info("fc1", out_type, [1, 128])]
    for i in range(1, outputs):
        nodes.append(helper.make_node("Identity", ["raw"], [f"extra{i}"]))
        outs.append(helper.make_tensor_value_info(f"extra{i}", TensorProto.FLOAT, [1, 128]))
    graph = helper.make_graph(nodes, "embedder",
                              [helper.make_tensor_value_info("data", TensorProto.FLOAT, dims)],
                              outs, inits)
    save(helper.make_model(graph, opset_imports=OPSET), path)


def mobilefacenet(path, probe=False):
    side, dim = 112, 512
    if probe:
        weights = np.zeros((3, dim), np.float32)
        weights[0, 0] = weights[1, 1] = weights[2, 2] = 1
        nodes = [helper.make_node("GlobalAveragePool", ["input"], ["pooled"])]
        feat = 3
    else:
        pooled = side // 14
        feat = 3 * pooled * pooled
        weights = np.random.default_rng(11).standard_normal((feat, dim)).astype(np.float32)
        nodes = [helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[14, 14],
                                  strides=[14, 14])]
    inits = [numpy_helper.from_array(weights, "w"),
             numpy_helper.from_array(np.array([1, feat], np.int64), "flat")]
    nodes += [helper.make_node("Reshape", ["pooled", "flat"], ["features"]),
              helper.make_node("MatMul", ["features", "w"], ["output"])]
    graph = helper.make_graph(
        nodes, "mobilefacenet",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, dim])], inits)
    save(helper.make_model(graph, opset_imports=OPSET), path)


def prelu(path, slope_input=False, opset=13):
    """A 1x1 convolution and two PReLUs sharing one slope of [4,1,1] (negative, zero, between and
    above one), input "input" [1,4,6,6], output "output"; the slope a constant, or a second
    input."""
    rng = np.random.default_rng(5)
    slope = np.array([-0.5, 0.0, 0.25, 1.5], np.float32).reshape(4, 1, 1)
    inits = [numpy_helper.from_array(rng.standard_normal((4, 4, 1, 1)).astype(np.float32), "w")]
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4, 6, 6])]
    if slope_input:
        inputs.append(helper.make_tensor_value_info("slope", TensorProto.FLOAT, [4, 1, 1]))
    else:
        inits.append(numpy_helper.from_array(slope, "slope"))
    nodes = [helper.make_node("Conv", ["input", "w"], ["c"]),
             helper.make_node("PRelu", ["c", "slope"], ["p"]),
             helper.make_node("PRelu", ["p", "slope"], ["output"])]
    graph = helper.make_graph(
        nodes, "prelu", inputs,
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 4, 6, 6])], inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]), path)


def main(out):
    os.makedirs(out, exist_ok=True)
    j = lambda name: os.path.join(out, name)
    detector(j("det.onnx"))
    detector(j("det_160.onnx"), size=(160, 160))
    detector(j("det_wide.onnx"), size=(64, 128))
    detector(j("det_no_kps8.onnx"), drop=("kps_8",))
    detector(j("det_dynamic.onnx"), input_dims=[1, 3, "h", "w"])
    detector(j("det_two_inputs.onnx"), extra_input=True)
    detector(j("det_double.onnx"), double_output="obj_16")
    detector(j("det_short.onnx"), short_output="bbox_16")
    detector(j("det_nan.onnx"), nan_at=(8, "cls"))
    detector(j("det_odd_names.onnx"), strides=(8,), extra_outputs=("out", "cls_x"))
    detector(j("det_no_strides.onnx"), strides=(), extra_outputs=("out", "cls_x"))
    detector(j("det_zero_stride.onnx"), strides=(8,), extra_outputs=("cls_0",))
    embedder(j("emb.onnx"))
    embedder(j("emb_two_outputs.onnx"), outputs=2)
    embedder(j("emb_zero.onnx"), zero=True)
    embedder(j("emb_nan.onnx"), nan=True)
    embedder(j("emb_int.onnx"), int_output=True)
    embedder(j("emb_oblong.onnx"), input_dims=[1, 3, 112, 98])
    mobilefacenet(j("mfn.onnx"))
    mobilefacenet(j("mfn_probe.onnx"), probe=True)
    prelu(j("prelu.onnx"))
    prelu(j("prelu_slope_input.onnx"), slope_input=True)
    prelu(j("prelu_opset6.onnx"), opset=6)


if __name__ == "__main__":
    main(sys.argv[1])
