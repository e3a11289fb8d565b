# An independent forward of an SDXL ControlNet and the UNet it steers, in float64, as diffusers'
# ControlNetModel and UNet2DConditionModel compute them (SDXL's configuration: linear projections,
# attention heads 64 wide, "text_time" additions). The structure (levels, blocks, transformer
# layers, a middle with or without attention) is read from the weights, which carry diffusers'
# names. Run by the tests with the UNet's weights, the inputs, and for each ControlNet its
# weights, where to write its outputs and its conditioning scale:
#
#   reference_controlnet_xl.py UNET INPUTS [CONTROLNET OUTPUTS SCALE]...
import math
import struct

import torch.nn.functional as F

TYPES = {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16}


def read_tensors(path):
    with open(path, "rb") as f:
        data = f.read()
    length = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + length])
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = bytearray(data[8 + length + begin:8 + length + end])
        tensors[name] = torch.frombuffer(raw, dtype=TYPES[entry["dtype"]]).reshape(entry["shape"]).double()
    return tensors


def write_tensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, value in tensors.items():
        flat = value.float().contiguous().flatten().tolist()
        blob = struct.pack("<%df" % len(flat), *flat)
        header[name] = {"dtype": "F32", "shape": list(value.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def count(weights, prefix):
    found = set()
    for name in weights:
        if name.startswith(prefix):
            found.add(int(name[len(prefix):].split(".")[0]))
    return max(found) + 1 if found else 0


def timestep_features(values, width):
    # flip_sin_to_cos, no shift: cosines first.
    half = width // 2
    frequencies = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
    arguments = values.double().reshape(-1, 1) * frequencies.reshape(1, -1)
    return torch.cat([torch.cos(arguments), torch.sin(arguments)], -1)


def linear(w, p, x):
    return F.linear(x, w[p + "weight"], w.get(p + "bias"))


def embedding(w, timestep, text_embeds, time_ids):
    first = w["time_embedding.linear_1.weight"].shape[1]
    emb = linear(w, "time_embedding.linear_2.", F.silu(linear(w, "time_embedding.linear_1.", timestep_features(timestep, first))))
    ids = timestep_features(time_ids.flatten(), 256).reshape(text_embeds.shape[0], -1)
    added = torch.cat([text_embeds, ids], -1)
    return emb + linear(w, "add_embedding.linear_2.", F.silu(linear(w, "add_embedding.linear_1.", added)))


def resnet(w, p, x, emb):
    h = F.silu(F.group_norm(x, 32, w[p + "norm1.weight"], w[p + "norm1.bias"], 1e-5))
    h = F.conv2d(h, w[p + "conv1.weight"], w[p + "conv1.bias"], padding=1)
    h = h + linear(w, p + "time_emb_proj.", F.silu(emb))[:, :, None, None]
    h = F.silu(F.group_norm(h, 32, w[p + "norm2.weight"], w[p + "norm2.bias"], 1e-5))
    h = F.conv2d(h, w[p + "conv2.weight"], w[p + "conv2.bias"], padding=1)
    if p + "conv_shortcut.weight" in w:
        x = F.conv2d(x, w[p + "conv_shortcut.weight"], w[p + "conv_shortcut.bias"])
    return x + h


def attention(w, p, x, context):
    b, n, inner = x.shape
    heads = inner // 64
    q = F.linear(x, w[p + "to_q.weight"]).reshape(b, n, heads, -1).transpose(1, 2)
    k = F.linear(context, w[p + "to_k.weight"]).reshape(b, context.shape[1], heads, -1).transpose(1, 2)
    v = F.linear(context, w[p + "to_v.weight"]).reshape(b, context.shape[1], heads, -1).transpose(1, 2)
    weights = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), -1)
    o = (weights @ v).transpose(1, 2).reshape(b, n, inner)
    return linear(w, p + "to_out.0.", o)


def transformer(w, p, x, context):
    b, c, hh, ww = x.shape
    h = F.group_norm(x, 32, w[p + "norm.weight"], w[p + "norm.bias"], 1e-6)
    h = linear(w, p + "proj_in.", h.permute(0, 2, 3, 1).reshape(b, hh * ww, c))
    inner = h.shape[-1]

    def norm(name, value):
        return F.layer_norm(value, (inner,), w[name + ".weight"], w[name + ".bias"], 1e-5)

    for i in range(count(w, p + "transformer_blocks.")):
        t = p + "transformer_blocks.%d." % i
        n = norm(t + "norm1", h)
        h = attention(w, t + "attn1.", n, n) + h
        h = attention(w, t + "attn2.", norm(t + "norm2", h), context) + h
        hidden, gate = linear(w, t + "ff.net.0.proj.", norm(t + "norm3", h)).chunk(2, -1)
        h = linear(w, t + "ff.net.2.", hidden * F.gelu(gate)) + h
    h = linear(w, p + "proj_out.", h).reshape(b, hh, ww, inner).permute(0, 3, 1, 2)
    return h + x


def down_path(w, x, emb, context):
    skips = [x]
    levels = count(w, "down_blocks.")
    for level in range(levels):
        p = "down_blocks.%d." % level
        for j in range(count(w, p + "resnets.")):
            x = resnet(w, p + "resnets.%d." % j, x, emb)
            if p + "attentions.%d.norm.weight" % j in w:
                x = transformer(w, p + "attentions.%d." % j, x, context)
            skips.append(x)
        if p + "downsamplers.0.conv.weight" in w:
            x = F.conv2d(x, w[p + "downsamplers.0.conv.weight"], w[p + "downsamplers.0.conv.bias"], stride=2, padding=1)
            skips.append(x)
    x = resnet(w, "mid_block.resnets.0.", x, emb)
    if "mid_block.attentions.0.norm.weight" in w:
        x = transformer(w, "mid_block.attentions.0.", x, context)
    if "mid_block.resnets.1.norm1.weight" in w:
        x = resnet(w, "mid_block.resnets.1.", x, emb)
    return skips, x


def controlnet(w, sample, timestep, context, text_embeds, time_ids, image, scale):
    emb = embedding(w, timestep, text_embeds, time_ids)
    hint = F.silu(F.conv2d(image, w["controlnet_cond_embedding.conv_in.weight"], w["controlnet_cond_embedding.conv_in.bias"], padding=1))
    for k in range(count(w, "controlnet_cond_embedding.blocks.")):
        p = "controlnet_cond_embedding.blocks.%d." % k
        hint = F.silu(F.conv2d(hint, w[p + "weight"], w[p + "bias"], padding=1, stride=2 if k % 2 else 1))
    hint = F.conv2d(hint, w["controlnet_cond_embedding.conv_out.weight"], w["controlnet_cond_embedding.conv_out.bias"], padding=1)
    x = F.conv2d(sample, w["conv_in.weight"], w["conv_in.bias"], padding=1) + hint
    skips, middle = down_path(w, x, emb, context)
    down = [F.conv2d(s, w["controlnet_down_blocks.%d.weight" % i], w["controlnet_down_blocks.%d.bias" % i]) * scale
            for i, s in enumerate(skips)]
    return down, F.conv2d(middle, w["controlnet_mid_block.weight"], w["controlnet_mid_block.bias"]) * scale


def unet(w, sample, timestep, context, text_embeds, time_ids, down=None, mid=None):
    emb = embedding(w, timestep, text_embeds, time_ids)
    x = F.conv2d(sample, w["conv_in.weight"], w["conv_in.bias"], padding=1)
    skips, x = down_path(w, x, emb, context)
    if down is not None:
        skips = [s + r for s, r in zip(skips, down)]
        x = x + mid
    for level in range(count(w, "up_blocks.")):
        p = "up_blocks.%d." % level
        for j in range(count(w, p + "resnets.")):
            x = resnet(w, p + "resnets.%d." % j, torch.cat([x, skips.pop()], 1), emb)
            if p + "attentions.%d.norm.weight" % j in w:
                x = transformer(w, p + "attentions.%d." % j, x, context)
        if p + "upsamplers.0.conv.weight" in w:
            x = F.interpolate(x, scale_factor=2.0, mode="nearest")
            x = F.conv2d(x, w[p + "upsamplers.0.conv.weight"], w[p + "upsamplers.0.conv.bias"], padding=1)
    x = F.silu(F.group_norm(x, 32, w["conv_norm_out.weight"], w["conv_norm_out.bias"], 1e-5))
    return F.conv2d(x, w["conv_out.weight"], w["conv_out.bias"], padding=1)


unet_weights = read_tensors(sys.argv[1])
inputs = read_tensors(sys.argv[2])
conditioning = (inputs["sample"], inputs["timestep"], inputs["encoder_hidden_states"], inputs["text_embeds"], inputs["time_ids"])
image = inputs["controlnet_cond"].expand(inputs["sample"].shape[0], -1, -1, -1)
plain = unet(unet_weights, *conditioning)
for at in range(3, len(sys.argv), 3):
    down, mid = controlnet(read_tensors(sys.argv[at]), *conditioning, image, float(sys.argv[at + 2]))
    outputs = {"down_block_res_samples_%02d" % i: r for i, r in enumerate(down)}
    outputs["mid_block_res_sample"] = mid
    outputs["noise_pred"] = unet(unet_weights, *conditioning, down, mid)
    outputs["plain_noise_pred"] = plain
    write_tensors(sys.argv[at + 1], outputs)
