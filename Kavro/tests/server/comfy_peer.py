"""A ComfyUI client of our own for the server's tests: plain HTTP (http.client) and python3-websockets,
independent of the server's code. Each scenario drives a running server and asserts what a ComfyUI
client relies on; it exits non-zero with the failed assertion.

    comfy_peer.py SCENARIO PORT [FIXTURE-JSON]

FIXTURE-JSON names what the server's folder holds: {"checkpoint": ..., "lora": ..., "controlnet": ...,
"upscaler": ..., "token": ...}.
"""

import asyncio
import http.client
import io
import json
import socket
import base64
import os
import struct
import sys
import threading
import time
import uuid
import zlib

import websockets

PORT = int(sys.argv[2])
FIXTURE = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
CHECKPOINT = FIXTURE.get("checkpoint", "tiny")
# The side of the pictures the graphs ask for: Kavro's smallest unless the fixture says.
SIDE = FIXTURE.get("side", 256)
WAIT = float(__import__("os").environ.get("COMFY_PEER_WAIT", 300))  # seconds: a bound against hangs only, never a judgement


def request(method, path, body=None, headers=None, port=None, raw=None):
    connection = http.client.HTTPConnection("127.0.0.1", port or PORT, timeout=WAIT)
    sent = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    connection.request(method, path, body=sent, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def request_with_headers(method, path, body=None, headers=None):
    """Status, headers (lower-case names, every value of each) and body."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=WAIT)
    connection.request(method, path, body=json.dumps(body).encode() if body is not None else None, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    named = {}
    for name, value in response.getheaders():
        named.setdefault(name.lower(), []).append(value)
    connection.close()
    return response.status, named, data


def raw_exchange(text, port=None):
    """Sends `text` on a connection of its own and reads until the server closes it: what came back."""
    with socket.create_connection(("127.0.0.1", port or PORT), timeout=WAIT) as connection:
        connection.sendall(text.encode())
        received = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return received
            received += chunk


def upgrade_request(path, headers="", host=None):
    return (f"GET {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{PORT}'}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n{headers}\r\n")


def get_json(path, **kwargs):
    status, data = request("GET", path, **kwargs)
    return status, json.loads(data)


def post_json(path, body, **kwargs):
    status, data = request("POST", path, body, **kwargs)
    return status, json.loads(data) if data else None


def png_texts(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    texts = {}
    position = 8
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        chunk = data[position + 8:position + 8 + length]
        if kind == b"tEXt":
            key, _, value = chunk.partition(b"\0")
            texts[key.decode("latin-1")] = value.decode("latin-1")
        elif kind == b"iTXt":
            key, _, rest = chunk.partition(b"\0")
            compressed, _method = rest[0], rest[1]
            rest = rest[2:]
            _language, _, rest = rest.partition(b"\0")
            _translated, _, value = rest.partition(b"\0")
            texts[key.decode("latin-1")] = (zlib.decompress(value) if compressed else value).decode("utf-8")
        position += 12 + length
    return texts


def png_size(data):
    return struct.unpack(">II", data[16:24])


def large_png(width, height, rows=None):
    """A plain RGB PNG of any size, compressed row by row so it is never held whole; with `rows`,
    only that many rows of it (a header that promises more than the data holds)."""
    packer = zlib.compressobj(9)
    row = b"\0" + bytes((90, 120, 200)) * width
    data = b"".join(packer.compress(row) for _ in range(height if rows is None else rows)) + packer.flush()

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + chunk(b"IDAT", data)
            + chunk(b"IEND", b""))


def make_png(width, height, colour=(200, 40, 40, 255)):
    rows = b"".join(b"\0" + bytes(colour) * width for _ in range(height))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def multipart(fields, files):
    boundary = uuid.uuid4().hex
    body = io.BytesIO()
    for name, value in fields.items():
        body.write(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n".encode())
    for name, (filename, content) in files.items():
        body.write(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                   "Content-Type: image/png\r\n\r\n".encode())
        body.write(content)
        body.write(b"\r\n")
    body.write(f"--{boundary}--\r\n".encode())
    return body.getvalue(), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def upload(filename, content, path="/upload/image", **fields):
    body, headers = multipart({k: v for k, v in fields.items()}, {"image": (filename, content)})
    status, data = request("POST", path, raw=body, headers=headers)
    return status, json.loads(data)


# Graphs in ComfyUI's API format.

def base_graph(text="a red fox", seed=1, steps=4, width=SIDE, height=SIDE, batch=1, sampler="euler", scheduler="normal",
               denoise=1.0, cfg=7.0):
    return {
        "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": CHECKPOINT}},
        "5": {"class_type": "EmptyLatentImage", "inputs": {"width": width, "height": height, "batch_size": batch}},
        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": text, "clip": ["4", 1]}},
        "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry", "clip": ["4", 1]}},
        "3": {"class_type": "KSampler", "inputs": {"seed": seed, "steps": steps, "cfg": cfg, "sampler_name": sampler,
                                                    "scheduler": scheduler, "denoise": denoise, "model": ["4", 0],
                                                    "positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
        "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
        "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "kavro", "images": ["8", 0]}},
    }


def img2img_graph(image, denoise=0.6, **kwargs):
    graph = base_graph(denoise=denoise, **kwargs)
    graph["10"] = {"class_type": "LoadImage", "inputs": {"image": image}}
    graph["11"] = {"class_type": "VAEEncode", "inputs": {"pixels": ["10", 0], "vae": ["4", 2]}}
    graph["3"]["inputs"]["latent_image"] = ["11", 0]
    del graph["5"]
    return graph


def inpaint_graph(image, mask_image, **kwargs):
    graph = img2img_graph(image, denoise=1.0, **kwargs)
    graph["12"] = {"class_type": "LoadImageMask", "inputs": {"image": mask_image, "channel": "red"}}
    graph["11"] = {"class_type": "VAEEncodeForInpaint",
                   "inputs": {"pixels": ["10", 0], "vae": ["4", 2], "mask": ["12", 0], "grow_mask_by": 2}}
    return graph


def lora_graph(**kwargs):
    graph = base_graph(**kwargs)
    graph["20"] = {"class_type": "LoraLoader", "inputs": {"model": ["4", 0], "clip": ["4", 1], "lora_name": FIXTURE["lora"],
                                                         "strength_model": 0.8, "strength_clip": 0.8}}
    graph["3"]["inputs"]["model"] = ["20", 0]
    graph["6"]["inputs"]["clip"] = ["20", 1]
    graph["7"]["inputs"]["clip"] = ["20", 1]
    return graph


def clip_layer_graph(*layers, split=False, **kwargs):
    """The prompts through a chain of CLIPSetLastLayer nodes; split: the negative one from the first node only."""
    graph = base_graph(**kwargs)
    clip = ["4", 1]
    for i, layer in enumerate(layers):
        graph[f"6{i}"] = {"class_type": "CLIPSetLastLayer", "inputs": {"clip": clip, "stop_at_clip_layer": layer}}
        clip = [f"6{i}", 0]
    graph["6"]["inputs"]["clip"] = clip
    graph["7"]["inputs"]["clip"] = ["60", 0] if split else clip
    return graph


def vae_graph(vae_name, encode_image=None, **kwargs):
    """Decoded by a VAELoader's VAE (and, from a picture, encoded by it too)."""
    graph = img2img_graph(encode_image, **kwargs) if encode_image else base_graph(**kwargs)
    graph["70"] = {"class_type": "VAELoader", "inputs": {"vae_name": vae_name}}
    graph["8"]["inputs"]["vae"] = ["70", 0]
    if encode_image:
        graph["11"]["inputs"]["vae"] = ["70", 0]
    return graph


def controlnet_graph(image, **kwargs):
    graph = base_graph(**kwargs)
    graph["10"] = {"class_type": "LoadImage", "inputs": {"image": image}}
    graph["30"] = {"class_type": "ControlNetLoader", "inputs": {"control_net_name": FIXTURE["controlnet"]}}
    graph["31"] = {"class_type": "ControlNetApplyAdvanced",
                   "inputs": {"positive": ["6", 0], "negative": ["7", 0], "control_net": ["30", 0], "image": ["10", 0],
                              "strength": 0.9, "start_percent": 0.0, "end_percent": 1.0}}
    graph["3"]["inputs"]["positive"] = ["31", 0]
    graph["3"]["inputs"]["negative"] = ["31", 1]
    return graph


def hires_graph(**kwargs):
    graph = base_graph(**kwargs)
    graph["40"] = {"class_type": "LatentUpscaleBy", "inputs": {"samples": ["3", 0], "upscale_method": "nearest-exact",
                                                              "scale_by": 2.0}}
    second = json.loads(json.dumps(graph["3"]))
    second["inputs"].update({"latent_image": ["40", 0], "denoise": 0.5, "steps": 2})
    graph["41"] = second
    graph["8"]["inputs"]["samples"] = ["41", 0]
    return graph


def upscale_graph(**kwargs):
    graph = base_graph(**kwargs)
    graph["50"] = {"class_type": "UpscaleModelLoader", "inputs": {"model_name": FIXTURE["upscaler"]}}
    graph["51"] = {"class_type": "ImageUpscaleWithModel", "inputs": {"upscale_model": ["50", 0], "image": ["8", 0]}}
    graph["9"]["inputs"]["images"] = ["51", 0]
    return graph


class Client:
    """One WebSocket client with its messages in arrival order."""

    def __init__(self, client_id=None, port=None, query=""):
        self.id = client_id or uuid.uuid4().hex
        self.port = port or PORT
        self.query = query
        self.messages = []
        self.socket = None

    async def __aenter__(self):
        self.socket = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws?clientId={self.id}{self.query}",
                                               max_size=None)
        first = json.loads(await asyncio.wait_for(self.socket.recv(), WAIT))
        assert first["type"] == "status", first
        assert first["data"]["sid"] == self.id, first
        assert "queue_remaining" in first["data"]["status"]["exec_info"], first
        return self

    async def __aexit__(self, *exc):
        await self.socket.close()

    def submit(self, graph, **extra):
        body = {"prompt": graph, "client_id": self.id, **extra}
        status, answer = post_json("/prompt", body, port=self.port)
        assert status == 200, (status, answer)
        assert answer["node_errors"] == {}, answer
        assert isinstance(answer["number"], int), answer
        return answer["prompt_id"]

    async def until(self, predicate):
        while True:
            try:
                raw = await asyncio.wait_for(self.socket.recv(), WAIT)
            except asyncio.TimeoutError:
                raise AssertionError(f"no awaited message; so far: {[m if isinstance(m, dict) else 'binary' for m in self.messages][-12:]}")
            message = ("binary", raw) if isinstance(raw, bytes) else json.loads(raw)
            self.messages.append(message)
            if predicate(message):
                return message

    async def finish(self, prompt_id):
        """Messages up to the `executing` with node null that ends the prompt."""
        await self.until(lambda m: isinstance(m, dict) and m["type"] == "executing" and m["data"]["node"] is None
                         and m["data"].get("prompt_id") == prompt_id)
        return [m for m in self.messages if not isinstance(m, dict) or m["data"].get("prompt_id") in (prompt_id, None)]


def types(messages):
    return [m["type"] if isinstance(m, dict) else "binary" for m in messages]


def assert_run_order(messages, graph, prompt_id, outcome="execution_success"):
    kinds = types(messages)
    start = kinds.index("execution_start")
    assert kinds[start + 1] == "execution_cached", kinds
    end = kinds.index(outcome)
    assert kinds[end + 1:] in (["status", "executing"],), kinds[end:]
    executing = [m["data"]["node"] for m in messages[start:end] if isinstance(m, dict) and m["type"] == "executing"]
    assert len(executing) == len(set(executing)), executing
    if outcome == "execution_success":
        assert set(executing) == set(graph), (executing, sorted(graph))
    # Every node is reported after the nodes it reads.
    for position, node in enumerate(executing):
        for value in graph[node]["inputs"].values():
            if isinstance(value, list) and len(value) == 2:
                assert value[0] in executing[:position], (node, value[0], executing)
    # Progress belongs to the node reported last.
    current = None
    for m in messages[start:end]:
        if isinstance(m, dict) and m["type"] == "executing":
            current = m["data"]["node"]
        if isinstance(m, dict) and m["type"] == "progress":
            assert m["data"]["node"] == current and m["data"]["prompt_id"] == prompt_id, m
            assert 1 <= m["data"]["value"] <= m["data"]["max"], m
    return executing


def assert_previews(messages):
    frames = [m[1] for m in messages if not isinstance(m, dict)]
    assert frames, "no preview frames"
    for frame in frames:
        event, image_type = struct.unpack(">II", frame[:8])
        assert event == 1 and image_type in (1, 2), (event, image_type)
        assert frame[8:10] == b"\xff\xd8" or frame[8:12] == b"\x89PNG", frame[8:16]


def saved_images(prompt_id, node="9"):
    status, history = get_json(f"/history/{prompt_id}")
    assert status == 200 and prompt_id in history, history
    entry = history[prompt_id]
    assert entry["status"]["completed"] is True and entry["status"]["status_str"] == "success", entry["status"]
    images = entry["outputs"][node]["images"]
    pictures = []
    for image in images:
        status, data = request("GET", f"/view?filename={image['filename']}&subfolder={image['subfolder']}&type={image['type']}"
                               "&preview=webp%3B90&unknown=1")
        assert status == 200, (status, image)
        pictures.append(data)
    return pictures


async def run_graph(graph, node="9", client=None):
    async with Client() as client:
        prompt_id = client.submit(graph)
        messages = await client.finish(prompt_id)
        assert_run_order(messages, graph, prompt_id)
        executed = [m for m in messages if isinstance(m, dict) and m["type"] == "executed"]
        assert executed and executed[-1]["data"]["node"] == node, executed
        pictures = saved_images(prompt_id, node)
        assert pictures
        for picture in pictures:
            assert picture[25] == 2, f"a saved picture is not RGB (PNG colour type {picture[25]})"
            texts = png_texts(picture)
            assert json.loads(texts["prompt"]) == graph, "the graph is not in the PNG"
            assert "Steps:" in texts.get("parameters", ""), texts.keys()
        return messages, pictures


# Scenarios.

async def graphs():
    """Each kind of graph runs to the end and saves pictures with their recipe and graph."""
    messages, pictures = await run_graph(base_graph(seed=2**64 - 1))
    if FIXTURE.get("previews"):
        assert_previews(messages)
    else:
        assert "binary" not in types(messages), "previews sent without a preview method"
    assert pictures
    status, uploaded = upload("start.png", make_png(SIDE, SIDE))
    assert status == 200, uploaded
    status, mask = upload("mask.png", make_png(SIDE, SIDE, (255, 0, 0, 255)))
    assert status == 200, mask
    await run_graph(img2img_graph(uploaded["name"]))
    await run_graph(inpaint_graph(uploaded["name"], mask["name"]))
    if "lora" in FIXTURE:
        await run_graph(lora_graph())
    if "controlnet" in FIXTURE:
        await run_graph(controlnet_graph(uploaded["name"]))
    _, hires = await run_graph(hires_graph())
    assert png_size(hires[0]) == (2 * SIDE, 2 * SIDE), png_size(hires[0])
    if "upscaler" in FIXTURE:
        _, enlarged = await run_graph(upscale_graph())
        assert png_size(enlarged[0])[0] > SIDE, png_size(enlarged[0])
    # The same graph and seed give the same picture.
    _, first = await run_graph(base_graph(seed=77))
    _, again = await run_graph(base_graph(seed=77))
    status, answer = get_json("/history?max_items=2")
    assert status == 200 and len(answer) == 2, answer
    assert list(get_json("/history")[1])[-2:] == list(answer), "max_items gives the newest"
    # The last layer set on the way to the prompts counts: -1 then -2 is clip skip 2.
    await run_graph(clip_layer_graph(-1, -2, text="clip skip"))
    if "vae" in FIXTURE:
        await run_graph(vae_graph(FIXTURE["vae"], text="own vae"))
        await run_graph(vae_graph(FIXTURE["vae"], encode_image=uploaded["name"], text="own vae both ways"))
    await websocket_pictures()
    print(json.dumps({"same_seed_same_pixels": first[0][first[0].index(b"IDAT"):] == again[0][again[0].index(b"IDAT"):]}))


async def websocket_pictures():
    """SaveImageWebsocket: each picture as a binary PNG frame while its node executes, and no file."""
    graph = base_graph(batch=2)
    graph["9"] = {"class_type": "SaveImageWebsocket", "inputs": {"images": ["8", 0]}}
    async with Client() as client:
        prompt_id = client.submit(graph)
        messages = await client.finish(prompt_id)
    current, frames = None, []
    for message in messages:
        if isinstance(message, dict) and message["type"] == "executing":
            current = message["data"]["node"]
        elif not isinstance(message, dict) and current == "9":
            frames.append(message[1])
        elif not isinstance(message, dict):
            assert FIXTURE.get("previews") and message[1][:8] == struct.pack(">II", 1, 1), f"a picture while node {current} runs"
    assert len(frames) == 2, len(frames)
    for frame in frames:
        assert struct.unpack(">II", frame[:8]) == (1, 2), frame[:8]
        picture = frame[8:]
        assert picture[:8] == b"\x89PNG\r\n\x1a\n" and png_size(picture) == (SIDE, SIDE) and picture[25] == 2, picture[:32]
    history = get_json(f"/history/{prompt_id}")[1][prompt_id]
    assert history["status"]["status_str"] == "success" and "9" not in history["outputs"], history


def refusal(graph, error_type, node_error=None, node=None):
    status, answer = post_json("/prompt", {"prompt": graph})
    assert status == 400, (status, answer)
    assert answer["error"]["type"] == error_type, answer
    for key in ("message", "details", "extra_info"):
        assert key in answer["error"], answer
    if node_error:
        errors = answer["node_errors"][node]["errors"]
        assert errors[0]["type"] == node_error, errors
        assert answer["node_errors"][node]["class_type"] == graph[node]["class_type"]
        assert answer["node_errors"][node]["dependent_outputs"] == ["9"], answer["node_errors"][node]
    return answer


async def refused():
    """Graphs Kavro cannot run are refused at /prompt with ComfyUI's error types and a reason."""
    cases = []
    graph = base_graph(sampler="dpmpp_2m_sde_gpu")
    cases.append((graph, "prompt_outputs_failed_validation", "value_not_in_list", "3"))
    graph = base_graph(scheduler="linear_quadratic")
    cases.append((graph, "prompt_outputs_failed_validation", "value_not_in_list", "3"))
    graph = base_graph()
    graph["4"]["inputs"]["ckpt_name"] = "not-installed.safetensors"
    cases.append((graph, "prompt_outputs_failed_validation", "value_not_in_list", "4"))
    graph = base_graph()
    graph["2"] = {"class_type": "UNETLoader", "inputs": {}}
    cases.append((graph, "invalid_prompt", None, None))
    graph = base_graph()
    del graph["9"]
    cases.append((graph, "prompt_no_outputs", None, None))
    graph = base_graph()
    del graph["3"]["inputs"]["model"]
    cases.append((graph, "prompt_outputs_failed_validation", "required_input_missing", "3"))
    graph = base_graph()
    graph["3"]["inputs"]["positive"] = ["4", 0]
    cases.append((graph, "prompt_outputs_failed_validation", "return_type_mismatch", "3"))
    graph = base_graph()
    graph["8"]["inputs"]["samples"] = ["5", 0]
    cases.append((graph, "prompt_outputs_failed_validation", "custom_validation_failed", "8"))
    # Values outside the ranges Kavro runs in, which /object_info advertises, or which the sampler
    # narrows: refused with the graph rather than clamped or failed later.
    cases.append((base_graph(cfg=30), "prompt_outputs_failed_validation", "value_bigger_than_max", "3"))
    cases.append((base_graph(width=320, height=192), "prompt_outputs_failed_validation", "value_smaller_than_min", "5"))
    cases.append((base_graph(sampler="lcm", steps=20), "prompt_outputs_failed_validation", "custom_validation_failed", "3"))
    cases.append((base_graph(sampler="lcm", steps=4, cfg=8), "prompt_outputs_failed_validation", "custom_validation_failed", "3"))
    cases.append((base_graph(scheduler="karras", steps=1), "prompt_outputs_failed_validation", "custom_validation_failed", "3"))
    for seed in (2**64, str(2**64), 2**70):
        cases.append((base_graph(seed=seed), "prompt_outputs_failed_validation", "value_bigger_than_max", "3"))
    # stop_at_clip_layer from -1 (the last layer) down to Kavro's deepest clip skip, both prompts alike.
    cases.append((clip_layer_graph(0), "prompt_outputs_failed_validation", "value_bigger_than_max", "60"))
    cases.append((clip_layer_graph(-13), "prompt_outputs_failed_validation", "value_smaller_than_min", "60"))
    cases.append((clip_layer_graph(-3, -2, split=True), "prompt_outputs_failed_validation", "custom_validation_failed", "3"))
    # A VAE Kavro does not have; one VAE to encode and another to decode.
    cases.append((vae_graph("kl-f8-anime2.ckpt"), "prompt_outputs_failed_validation", "value_not_in_list", "70"))
    if "vae" in FIXTURE:
        graph = vae_graph(FIXTURE["vae"], encode_image="start.png")
        graph["11"]["inputs"]["vae"] = ["4", 2]
        upload("start.png", make_png(SIDE, SIDE))
        cases.append((graph, "prompt_outputs_failed_validation", "custom_validation_failed", "8"))
    graph = controlnet_graph("start.png")
    graph["31"]["inputs"]["strength"] = 2.5
    upload("start.png", make_png(SIDE, SIDE))
    cases.append((graph, "prompt_outputs_failed_validation", "value_bigger_than_max", "31"))
    for graph, error_type, node_error, node in cases:
        answer = refusal(graph, error_type, node_error, node)
        if node_error == "value_not_in_list":
            assert "not in" in answer["node_errors"][node]["errors"][0]["details"], answer
    status, answer = post_json("/prompt", {"client_id": "x"})
    assert status == 400 and answer["error"]["type"] == "no_prompt", answer
    # A seed of the whole 64-bit range is taken.
    status, answer = post_json("/prompt", {"prompt": base_graph(seed=2**64 - 1)})
    assert status == 200, answer


async def hostile():
    """Hostile requests get a 4xx answer and the server stays up."""
    cycle = base_graph()
    cycle["6"]["inputs"]["clip"] = ["20", 0]
    cycle["20"] = {"class_type": "CLIPSetLastLayer", "inputs": {"clip": ["21", 0], "stop_at_clip_layer": -1}}
    cycle["21"] = {"class_type": "CLIPSetLastLayer", "inputs": {"clip": ["20", 0], "stop_at_clip_layer": -1}}
    huge = {str(i): {"class_type": "PreviewImage", "inputs": {"images": [str(i + 1), 0]}} for i in range(100000)}
    chain = base_graph()
    for i in range(3000):
        chain[f"c{i}"] = {"class_type": "CLIPSetLastLayer", "inputs": {"clip": [f"c{i + 1}" if i < 2999 else "4", 1 if i == 2999 else 0],
                                                                       "stop_at_clip_layer": -1}}
    chain["6"]["inputs"]["clip"] = ["c0", 0]
    wrong = [("3", "steps", "many"), ("3", "cfg", "NaN"), ("5", "width", {"a": 1}), ("3", "seed", -1),
             ("5", "width", 10**9), ("3", "steps", 10**6), ("5", "batch_size", 10**6), ("3", "denoise", 7),
             ("3", "model", ["404", 0]), ("3", "model", ["4", 99]), ("3", "model", [1, 2, 3]), ("6", "text", [1])]
    for graph in (cycle, huge, chain):
        status, answer = post_json("/prompt", {"prompt": graph})
        assert status == 400, (status, str(answer)[:300])
    for node, name, value in wrong:
        graph = base_graph()
        graph[node]["inputs"][name] = value
        status, answer = post_json("/prompt", {"prompt": graph})
        assert status == 400, (node, name, value, status, answer)
        assert answer["node_errors"][node]["errors"][0]["extra_info"]["input_name"] == name, answer
    for raw in (b"[" * 200000, b"{\"prompt\": " + b"[" * 100 + b"]" * 100 + b"}", b"\xff\xfe not json", b"",
                json.dumps({"prompt": "text"}).encode(), json.dumps({"prompt": {"1": 5}}).encode()):
        status, data = request("POST", "/prompt", raw=raw, headers={"Content-Type": "application/json"})
        assert status == 400, (status, data[:200], raw[:20])
    # Text that is not UTF-8 is refused.
    status, _ = request("POST", "/prompt", raw=b'{"prompt": {"9": {"class_type": "SaveImage\xff", "inputs": {}}}}')
    assert status == 400, status
    # A body beyond the limit is refused before it is read.
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=WAIT)
    connection.putrequest("POST", "/prompt")
    connection.putheader("Content-Length", str(10**12))
    connection.endheaders()
    try:
        connection.send(b"{" * 65536)
    except OSError:
        pass
    assert connection.getresponse().status == 413
    connection.close()
    # Names never leave their folders.
    for query in ("filename=../../etc/passwd", "filename=passwd&subfolder=../../../etc", "filename=%2Fetc%2Fpasswd",
                  "filename=x.png&type=../../etc", "filename=..", "subfolder=x"):
        status, _ = request("GET", "/view?" + query)
        assert status == 404, (query, status)
    for fields in ({"subfolder": "../../outside"}, {"subfolder": "/tmp"}, {"type": "models"}):
        status, answer = upload("a.png", make_png(8, 8), **fields)
        assert status == 400, (fields, status, answer)
    status, answer = upload("../../escape.png", make_png(8, 8))
    assert status == 200 and answer["name"] == "escape.png" and answer["subfolder"] == "", answer
    status, answer = upload("not-an-image.png", b"#!/bin/sh\necho hi\n")
    assert status == 400, answer
    status, stats = get_json("/system_stats")
    assert status == 200 and "system" in stats


async def interrupt():
    """/interrupt stops the running prompt within a step; the server goes on with the next."""
    async with Client() as client:
        graph = base_graph(text="wait for interrupt", steps=150)
        prompt_id = client.submit(graph)
        await client.until(lambda m: isinstance(m, dict) and m["type"] == "progress")
        status, _ = post_json("/interrupt", {})
        assert status == 200
        messages = await client.finish(prompt_id)
        assert_run_order(messages, graph, prompt_id, "execution_interrupted")
        interrupted = [m for m in messages if isinstance(m, dict) and m["type"] == "execution_interrupted"][0]
        assert interrupted["data"]["node_id"] == "3", interrupted
        _, history = get_json(f"/history/{prompt_id}")
        assert history[prompt_id]["status"]["status_str"] == "error", history
        graph = base_graph(text="fail please")
        prompt_id = client.submit(graph)
        messages = await client.finish(prompt_id)
        error = [m for m in messages if isinstance(m, dict) and m["type"] == "execution_error"]
        assert error and "fail" in error[0]["data"]["exception_message"] and error[0]["data"]["node_id"] == "3", error
        graph = base_graph()
        prompt_id = client.submit(graph)
        assert_run_order(await client.finish(prompt_id), graph, prompt_id)


async def queue():
    """Prompts run one at a time in queue order; the queue can be listed, trimmed and cleared."""
    async with Client() as client:
        blocker = client.submit(base_graph(text="wait for interrupt", steps=150))
        await client.until(lambda m: isinstance(m, dict) and m["type"] == "progress")
        ids = [client.submit(base_graph(seed=i)) for i in range(4)]
        front = client.submit(base_graph(seed=9), front=True)
        status, listed = get_json("/queue")
        assert [entry[1] for entry in listed["queue_running"]] == [blocker], listed
        assert [entry[1] for entry in listed["queue_pending"]] == [front] + ids, listed["queue_pending"]
        _, counted = get_json("/api/prompt")
        assert counted["exec_info"]["queue_remaining"] == 6, counted
        statuses = [m for m in client.messages if isinstance(m, dict) and m["type"] == "status"]
        assert statuses[-1]["data"]["status"]["exec_info"]["queue_remaining"] >= 1
        status, _ = post_json("/queue", {"delete": [ids[3]]})
        assert status == 200
        post_json("/interrupt", {"prompt_id": "someone-else"})
        post_json("/interrupt", {"prompt_id": blocker})
        await client.finish(ids[2])
        starts = [m["data"]["prompt_id"] for m in client.messages if isinstance(m, dict) and m["type"] == "execution_start"]
        assert starts == [blocker, front] + ids[:3], starts
        _, history = get_json("/history")
        assert ids[3] not in history and all(i in history for i in ids[:3]), list(history)
        remaining = [m["data"]["status"]["exec_info"]["queue_remaining"] for m in client.messages
                     if isinstance(m, dict) and m["type"] == "status"]
        assert remaining[-1] == 0, remaining
        # Clearing the queue drops what waits; clearing the history empties it.
        blocker = client.submit(base_graph(text="wait for interrupt", steps=150))
        await client.until(lambda m: isinstance(m, dict) and m["type"] == "progress" and m["data"]["prompt_id"] == blocker)
        waiting = client.submit(base_graph())
        status, _ = post_json("/queue", {"clear": True})
        _, listed = get_json("/queue")
        assert listed["queue_pending"] == [], listed
        post_json("/interrupt", {})
        await client.finish(blocker)
        post_json("/history", {"delete": [blocker]})
        _, history = get_json("/history")
        assert blocker not in history and waiting not in history
        post_json("/history", {"clear": True})
        assert get_json("/history")[1] == {}


async def routes():
    """Every route answers as ComfyUI's do, also under /api/."""
    for prefix in ("", "/api"):
        status, info = get_json(prefix + "/object_info")
        assert status == 200
        for name in ("CheckpointLoaderSimple", "CLIPTextEncode", "CLIPSetLastLayer", "EmptyLatentImage", "KSampler",
                     "KSamplerAdvanced", "VAEDecode", "VAEEncode", "VAEEncodeForInpaint", "SetLatentNoiseMask",
                     "InpaintModelConditioning", "LoadImage", "LoadImageMask", "ImagePadForOutpaint", "SaveImage",
                     "PreviewImage", "LoraLoader", "LoraLoaderModelOnly", "ControlNetLoader", "ControlNetApply",
                     "ControlNetApplyAdvanced", "LatentUpscale", "LatentUpscaleBy", "ImageScale", "ImageScaleBy",
                     "UpscaleModelLoader", "ImageUpscaleWithModel"):
            node = info[name]
            for key in ("input", "output", "output_name", "name", "display_name", "category", "output_node"):
                assert key in node, (name, key)
            assert len(node["output"]) == len(node["output_name"]) == len(node["output_is_list"])
        sampler = info["KSampler"]["input"]["required"]
        assert sampler["sampler_name"][0] == ["euler", "euler_cfg_pp", "euler_ancestral", "euler_ancestral_cfg_pp", "heun",
                                              "dpm_2", "dpm_2_ancestral", "lms", "dpmpp_2s_ancestral",
                                              "dpmpp_2s_ancestral_cfg_pp", "dpmpp_sde", "dpmpp_2m", "dpmpp_2m_cfg_pp",
                                              "dpmpp_2m_sde", "dpmpp_2m_sde_heun", "dpmpp_3m_sde", "lcm", "deis", "uni_pc",
                                              "uni_pc_bh2", "tcd"], sampler["sampler_name"]
        assert "kl_optimal" in sampler["scheduler"][0], sampler["scheduler"]
        assert "karras" in sampler["scheduler"][0] and "normal" in sampler["scheduler"][0]
        assert sampler["seed"][1]["max"] == 2**64 - 1
        # The ranges Kavro runs in, so clients refuse what is outside before sending it.
        assert (sampler["cfg"][1]["min"], sampler["cfg"][1]["max"]) == (0.1, 20), sampler["cfg"]
        assert sampler["steps"][1]["max"] == 150, sampler["steps"]
        latent = info["EmptyLatentImage"]["input"]["required"]
        assert (latent["width"][1]["min"], latent["width"][1]["max"], latent["width"][1]["step"]) == (256, 2048, 8), latent
        control = info["ControlNetApplyAdvanced"]["input"]["required"]
        assert (control["strength"][1]["min"], control["strength"][1]["max"]) == (0, 2), control["strength"]
        lora = info["LoraLoader"]["input"]["required"]
        assert (lora["strength_model"][1]["min"], lora["strength_model"][1]["max"]) == (-2, 2), lora["strength_model"]
        assert CHECKPOINT in info["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"][0]
        assert info["SaveImage"]["output_node"] is True
        status, one = get_json(prefix + "/object_info/KSampler")
        assert list(one) == ["KSampler"]
        assert get_json(prefix + "/object_info/Nothing")[1] == {}
        status, folders = get_json(prefix + "/models")
        assert "checkpoints" in folders and "loras" in folders
        assert CHECKPOINT in get_json(prefix + "/models/checkpoints")[1]
        assert get_json(prefix + "/models/nothing")[0] == 404
        assert get_json(prefix + "/embeddings")[0] == 200
        status, features = get_json(prefix + "/features")
        assert features["max_upload_size"] > 0
        status, stats = get_json(prefix + "/system_stats?unknown=1")
        assert stats["system"]["os"] and stats["devices"][0]["type"]
        status, body = request("GET", prefix + "/no/such/route")
        assert status == 404 and json.loads(body) == {}, (status, body)
        assert post_json(prefix + "/free", {"unload_models": True})[0] == 200
        assert get_json(prefix + "/queue")[1] == {"queue_running": [], "queue_pending": []}
        assert get_json(prefix + "/history/unknown")[1] == {}
    # A JSON body whatever its content type.
    status, _ = request("POST", "/prompt", raw=json.dumps({"prompt": base_graph()}).encode(),
                        headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    # Uploads, kept apart by name, and a mask painted onto its image.
    # A large picture is taken when its pixels are within the server's bound; beyond it, the
    # answer names the bound.
    status, answer = upload("wide.png", large_png(8000, 8000))
    assert status == 200 and answer["name"] == "wide.png", (status, answer)
    status, answer = upload("huge.png", large_png(9000, 9000, rows=1))
    assert status == 413 and "at most" in answer["error"]["message"], (status, answer)
    # A run whose every picture the safe-content filter withheld ends well, with no pictures.
    async with Client() as client:
        prompt_id = client.submit(base_graph(text="withheld"))
        messages = await client.finish(prompt_id)
    assert "execution_success" in types(messages), types(messages)
    executed = [m for m in messages if isinstance(m, dict) and m["type"] == "executed"]
    assert executed and executed[-1]["data"]["output"] == {"images": []}, executed
    first = upload("same.png", make_png(8, 8))[1]
    second = upload("same.png", make_png(8, 8, (0, 0, 255, 255)))[1]
    assert first["name"] == "same.png" and second["name"] == "same (1).png", (first, second)
    assert upload("same.png", make_png(8, 8), overwrite="true")[1]["name"] == "same.png"
    nested = upload("deep.png", make_png(8, 8), subfolder="clips")[1]
    assert nested == {"name": "deep.png", "subfolder": "clips", "type": "input"}, nested
    status, masked = upload("mask.png", make_png(8, 8, (0, 0, 0, 0)), path="/upload/mask",
                            original_ref=json.dumps({"filename": "same.png", "subfolder": "", "type": "input"}))
    assert status == 200, masked
    status, data = request("GET", f"/view?filename={masked['name']}&type=input")
    assert status == 200 and data[25] == 6, "the masked image has no alpha"
    status, info = get_json("/object_info/LoadImage")
    assert "same.png" in info["LoadImage"]["input"]["required"]["image"][0]


def refused_upgrade(path, status, headers="", host=None):
    """A refused upgrade is answered once, never switched, and its connection ends."""
    answer = raw_exchange(upgrade_request(path, headers, host))
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    assert b"101" not in answer.split(b"\r\n")[0] and b"Switching Protocols" not in answer, answer[:400]
    assert answer.count(b"HTTP/1.1 ") == 1, answer[:400]


async def safety():
    """Host and Origin must agree (and be this machine on a loopback server); a token, when set, is
    needed everywhere. A refused WebSocket upgrade ends its connection, and the client it names
    keeps its socket."""
    token = FIXTURE.get("token")
    if not token:
        queued = get_json("/prompt")[1]["exec_info"]["queue_remaining"]
        status, _ = post_json("/prompt", {"prompt": base_graph()}, headers={"Origin": "http://evil.example"})
        assert status == 403, status
        assert get_json("/prompt")[1]["exec_info"]["queue_remaining"] == queued, "a foreign page queued a job"
        async with Client("victim") as victim:
            refused_upgrade("/ws?clientId=victim", 403, "Origin: http://evil.example\r\n")
            refused_upgrade("/ws?clientId=victim", 403, f"Origin: http://127.0.0.1:{PORT + 1}\r\n")
            refused_upgrade("/ws?clientId=victim", 403, host="evil.example")
            prompt_id = victim.submit(base_graph())
            await victim.finish(prompt_id)
        for headers in ({"Host": "evil.example"}, {"Origin": "http://evil.example"}, {"Host": "127.0.0.1.evil.example:80"},
                        {"Origin": "null"}):
            status, _ = request("GET", "/system_stats", headers=headers)
            assert status == 403, (headers, status)
        for headers in ({"Host": f"localhost:{PORT}"}, {"Origin": f"http://127.0.0.1:{PORT}"}, {"Host": f"[::1]:{PORT}"}):
            status, _ = request("GET", "/system_stats", headers=headers)
            assert status == 200, (headers, status)
        try:
            await websockets.connect(f"ws://127.0.0.1:{PORT}/ws?clientId=x", origin="http://evil.example")
            raise AssertionError("a WebSocket from another origin was taken")
        except websockets.exceptions.InvalidStatusCode as refused:
            assert refused.status_code == 403
        return
    for path, headers in (("/system_stats", {}), ("/system_stats", {"Authorization": "Bearer wrong"}),
                          ("/system_stats?token=wrong", {}), ("/view?filename=x", {})):
        status, _ = request("GET", path, headers=headers)
        assert status == 401, (path, headers, status)
    assert request("GET", "/system_stats", headers={"Authorization": f"Bearer {token}"})[0] == 200
    assert request("GET", f"/system_stats?token={token}")[0] == 200
    try:
        await websockets.connect(f"ws://127.0.0.1:{PORT}/ws?clientId=x")
        raise AssertionError("a WebSocket without the token was taken")
    except websockets.exceptions.InvalidStatusCode as refused:
        assert refused.status_code == 401
    async with Client("alice", query=f"&token={token}") as alice:
        for wrong in ("", "&token=wrong"):
            refused_upgrade(f"/ws?clientId=alice{wrong}", 401)
        refused_upgrade(f"/ws?clientId=alice&token={token}", 403, "Origin: http://evil.example\r\n")
        # alice still has her socket and hears her run.
        body = {"prompt": base_graph(), "client_id": "alice"}
        status, answer = post_json("/prompt", body, headers={"Authorization": f"Bearer {token}"})
        assert status == 200, answer
        await alice.finish(answer["prompt_id"])


def closed_without_answer(connection):
    """Reads until the server ends the connection; whether it said nothing first."""
    received = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            return received == b""
        if not chunk:
            return received == b""
        received += chunk


def kept_alive(port):
    """A connection that asked one question and stays open for more."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    connection.request("GET", "/prompt")
    response = connection.getresponse()
    response.read()
    assert response.status == 200, response.status
    return connection


async def until_answered(attempt):
    """Runs `attempt` until the server has room again (it frees a slot once it sees a close)."""
    while True:
        try:
            return await attempt()
        except (ConnectionError, http.client.RemoteDisconnected, websockets.exceptions.InvalidMessage, EOFError):
            await asyncio.sleep(0.05)


async def connections():
    """Idle and trickling connections are closed; a WebSocket is not, however long it waits. The
    server at few_port takes a bounded number of connections and WebSockets."""
    async with Client() as listener:
        idle = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        assert closed_without_answer(idle), "an idle connection got an answer"
        idle.close()
        # One byte at a time: the request never completes, and the server ends it.
        slow = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        slow.sendall(f"POST /prompt HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Length: 100000\r\n\r\n".encode())
        sent = 0
        try:
            while sent < 100000:
                slow.sendall(b" ")
                sent += 1
                time.sleep(0.02)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert sent < 100000, "a trickling request was read to its end"
        slow.close()
        # The WebSocket opened before both still hears its runs.
        prompt_id = listener.submit(base_graph())
        await listener.finish(prompt_id)

    few = FIXTURE["few_port"]
    limits = FIXTURE["few_limits"]
    sockets = [await websockets.connect(f"ws://127.0.0.1:{few}/ws?clientId=w{i}") for i in range(limits["websockets"])]
    for opened in sockets:
        await opened.recv()
    held = [kept_alive(few) for _ in range(limits["connections"] - limits["websockets"])]
    extra = socket.create_connection(("127.0.0.1", few), timeout=WAIT)
    extra.sendall(b"GET /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert closed_without_answer(extra), "a connection beyond the limit was served"
    extra.close()
    held.pop().close()

    async def another_websocket():
        try:
            await websockets.connect(f"ws://127.0.0.1:{few}/ws?clientId=late")
        except websockets.exceptions.InvalidStatusCode as refused:
            return refused.status_code
        raise AssertionError("a WebSocket beyond the limit was taken")
    assert await until_answered(another_websocket) == 503
    await sockets.pop().close()

    async def websocket_again():
        try:
            return await websockets.connect(f"ws://127.0.0.1:{few}/ws?clientId=again")
        except websockets.exceptions.InvalidStatusCode as refused:
            assert refused.status_code == 503, refused.status_code
            raise ConnectionError("not closed yet")
    again = await until_answered(websocket_again)
    assert json.loads(await again.recv())["type"] == "status"
    await again.close()
    for opened in sockets:
        await opened.close()
    for connection in held:
        connection.close()


def until(condition):
    """Waits for what the server does next; a hang is ended by the test's own bound."""
    while not condition():
        time.sleep(0.02)


def queue_state():
    queue = get_json("/queue")[1]
    return len(queue["queue_running"]), len(queue["queue_pending"])


def posted_on_socket(path, body):
    """A request on a connection of its own, left open: the client may go away before the answer."""
    connection = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
    data = json.dumps(body).encode()
    connection.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
    return connection


def txt2img(prompt, headers=None):
    body = {"prompt": prompt, "steps": 2, "width": 64, "height": 64}
    return post_json("/sdapi/v1/txt2img", body, headers={"Content-Type": "application/json", **(headers or {})})


def gets_picture(headers=None):
    status, answer = txt2img("a normal picture", headers)
    assert status == 200 and len(answer["images"]) == 1, (status, str(answer)[:300])


async def long_answers():
    """Answers that wait for their runs keep their connections past the idle limit, behind a queue
    too; a client that goes away takes its job with it, running or waiting; the next one gets its
    picture."""
    answers = {}

    def ask(name, path, body):
        answers[name] = post_json(path, body, headers={"Content-Type": "application/json"})
    first = threading.Thread(target=ask, args=("webui", "/sdapi/v1/txt2img",
                                               {"prompt": "hold until released", "steps": 2, "width": 64, "height": 64}))
    first.start()
    until(lambda: queue_state() == (1, 0))
    second = threading.Thread(target=ask, args=("openai", "/v1/images/generations",
                                                {"model": CHECKPOINT, "prompt": "queued behind", "size": "96x64",
                                                 "response_format": "b64_json"}))
    second.start()
    until(lambda: queue_state() == (1, 1))
    # The limits pass while both wait: a connection opened after them, with nothing to wait for,
    # is closed.
    idle = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
    assert closed_without_answer(idle), "an idle connection got an answer"
    idle.close()
    open(FIXTURE["release_file"], "w").close()
    first.join()
    second.join()
    status, answer = answers["webui"]
    assert status == 200 and len(answer["images"]) == 1, (status, str(answer)[:300])
    status, answer = answers["openai"]
    assert status == 200 and len(answer["data"]) == 1 and answer["data"][0]["b64_json"], (status, str(answer)[:300])

    # Clients that go away: one whose job runs, one whose job waits behind it.
    running = posted_on_socket("/sdapi/v1/txt2img", {"prompt": "wait for interrupt", "steps": 5, "width": 64, "height": 64})
    until(lambda: queue_state() == (1, 0))
    waiting = posted_on_socket("/v1/images/generations", {"model": CHECKPOINT, "prompt": "never runs", "size": "96x64"})
    until(lambda: queue_state() == (1, 1))
    waiting.close()
    until(lambda: queue_state() == (1, 0))
    running.close()
    until(lambda: queue_state() == (0, 0))
    history = get_json("/history")[1]
    interrupted = [entry for entry in history.values()
                   if any(message[0] == "execution_interrupted" for message in entry["status"]["messages"])]
    assert len(interrupted) == 1, history
    gets_picture()


# What a scenario's own look at the server carries (the token, where there is one).
OWN_HEADERS = {}


def refused_then_served(hostile, status, served=gets_picture):
    """`hostile` (method, path, headers, body) is refused with `status` and runs nothing; a normal
    client gets its picture right after."""
    method, path, headers, body = hostile
    history = lambda: get_json("/history", headers=OWN_HEADERS)[1]
    before = len(history())
    answer = request_with_headers(method, path, body, headers)
    assert answer[0] == status, (hostile, answer[0], answer[2][:300])
    assert len(history()) == before, ("the refused request ran", hostile)
    served()


async def access():
    """Without a token: a page elsewhere (another port or scheme of this machine too), a form's
    body from a browser, and a name rebound to this machine are refused; names the user allows and
    ComfyUI's own scripts are served."""
    own = f"http://127.0.0.1:{PORT}"
    json_type = {"Content-Type": "application/json"}
    picture = {"prompt": "a hostile picture", "steps": 2, "width": 64, "height": 64}
    openai = {"model": CHECKPOINT, "prompt": "a hostile picture", "size": "96x64", "response_format": "b64_json"}
    graph = {"prompt": base_graph(text="a hostile picture")}
    for hostile, status in [
        # A page on port 80 of this machine, an https page, another loopback name.
        (("POST", "/sdapi/v1/txt2img", {"Origin": "http://127.0.0.1", **json_type}, picture), 403),
        (("POST", "/v1/images/generations", {"Origin": f"https://127.0.0.1:{PORT}", **json_type}, openai), 403),
        (("POST", "/prompt", {"Origin": "http://localhost", **json_type}, graph), 403),
        # Forms, whatever the Origin check decides: a page of the server's own origin sends them here.
        (("POST", "/sdapi/v1/txt2img", {"Origin": own, "Content-Type": "text/plain;charset=UTF-8"}, picture), 415),
        (("POST", "/v1/images/generations", {"Origin": own, "Content-Type": "application/x-www-form-urlencoded"}, openai), 415),
        (("POST", "/prompt", {"Origin": own, "Content-Type": "multipart/form-data; boundary=x"}, graph), 415),
        (("POST", "/prompt", {"Origin": own, "Sec-Fetch-Mode": "no-cors"}, graph), 415),
        # DNS rebinding: the attacker's name, now this machine's address, with its own origin.
        (("POST", "/sdapi/v1/txt2img", {"Host": "rebind.attacker.example", "Origin": "http://rebind.attacker.example", **json_type},
          picture), 403),
        (("GET", "/history", {"Host": f"rebind.attacker.example:{PORT}"}, None), 403),
    ]:
        refused_then_served(hostile, status)
    # What stays served: a name the user allows, and JSON under urllib's and node's default types.
    for name in FIXTURE.get("allowed", []):
        gets_picture({"Host": f"{name}:{PORT}", "Origin": f"http://{name}:{PORT}"})
    for content_type in ("application/x-www-form-urlencoded", "text/plain;charset=UTF-8"):
        status, _ = request("POST", "/prompt", raw=json.dumps(graph).encode(), headers={"Content-Type": content_type})
        assert status == 200, (content_type, status)


async def access_token():
    """With a token: Basic credentials with the token as password (for the user named, if one is),
    the page's cookie, and signed links to single pictures; the page's security headers."""
    token, user = FIXTURE["token"], FIXTURE["user"]
    basic = lambda name, password: {"Authorization": "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()}
    bearer = {"Authorization": f"Bearer {token}"}
    OWN_HEADERS.update(bearer)
    served = lambda: gets_picture(basic(user, token))
    served()
    for wrong in (basic("someone-else", token), basic(user, "wrong"), {"Authorization": "Basic !!!"}, basic(user, "")):
        refused_then_served(("POST", "/sdapi/v1/txt2img", {**wrong, "Content-Type": "application/json"},
                             {"prompt": "x", "steps": 2, "width": 64, "height": 64}), 401, served)

    # The page's cookie: given for the token, taken in its place.
    status, headers, _ = request_with_headers("POST", "/kavro/session", headers=bearer)
    assert status == 200 and len(headers.get("set-cookie", [])) == 1, (status, headers)
    cookie = headers["set-cookie"][0]
    attributes = [part.strip().lower() for part in cookie.split(";")]
    assert "httponly" in attributes and "samesite=strict" in attributes and "path=/" in attributes, cookie
    pair = cookie.split(";")[0]
    assert token not in pair, "the cookie holds the token itself"
    assert request("GET", "/history", headers={"Cookie": f"other=1; {pair}"})[0] == 200
    gets_picture({"Cookie": pair})
    name = pair.split("=")[0]
    for hostile in (("GET", "/history", {"Cookie": f"{name}=forged"}, None), ("POST", "/kavro/session", {}, None),
                    ("POST", "/kavro/session", {"Authorization": "Bearer wrong"}, None)):
        refused_then_served(hostile, 401, served)

    # OpenAI's url answers: a link to that one picture, without the token.
    status, answer = post_json("/v1/images/generations", {"model": CHECKPOINT, "prompt": "a linked picture", "size": "96x64"},
                               headers={**bearer, "Content-Type": "application/json"})
    assert status == 200, answer
    link = answer["data"][0]["url"]
    assert link.startswith(f"http://127.0.0.1:{PORT}/view?") and token not in link, link
    path = link[len(f"http://127.0.0.1:{PORT}"):]
    status, data = request("GET", path)
    assert status == 200 and data[1:4] == b"PNG", (status, data[:100])
    query = dict(part.split("=", 1) for part in path.split("?", 1)[1].split("&"))
    for changed in ({"filename": "other.png"}, {"type": "input"}, {"expires": str(int(query["expires"]) + 1)},
                    {"signature": "0" * 64}):
        forged = "/view?" + "&".join(f"{key}={value}" for key, value in {**query, **changed}.items())
        refused_then_served(("GET", forged, {}, None), 401, served)

    # The page: no other site may frame it, and it runs only its own script.
    status, headers, _ = request_with_headers("GET", "/")
    policy = headers["content-security-policy"][0]
    assert "frame-ancestors 'none'" in policy and "default-src 'self'" in policy and "unsafe-inline" not in policy, policy
    assert headers["x-frame-options"] == ["DENY"] and headers["x-content-type-options"] == ["nosniff"], headers


async def one_run():
    """One picture, as any client asks for it."""
    await run_graph(base_graph())


async def schedules():
    """Each scheduler the server lists gives a picture of its own from the same graph and seed;
    prints each picture's file name by scheduler."""
    names = {}
    idats = {}
    for scheduler in ("normal", "simple", "sgm_uniform", "ddim_uniform"):
        graph = base_graph(seed=5, steps=3, scheduler=scheduler, sampler="dpmpp_2m" if scheduler == "ddim_uniform" else "euler")
        async with Client() as client:
            prompt_id = client.submit(graph)
            assert_run_order(await client.finish(prompt_id), graph, prompt_id)
        status, history = get_json(f"/history/{prompt_id}")
        assert status == 200, history
        names[scheduler] = history[prompt_id]["outputs"]["9"]["images"][0]["filename"]
        picture = saved_images(prompt_id)[0]
        idats[scheduler] = picture[picture.index(b"IDAT"):]
    for a in ("normal", "simple", "sgm_uniform"):
        for b in ("normal", "simple", "sgm_uniform"):
            assert a == b or idats[a] != idats[b], f"{a} and {b} gave the same picture"
    print(json.dumps({"files": names}))


async def engine_interrupt():
    """On the engine: an interrupt stops a long run within a step, a run the engine refuses reports
    execution_error, and the next run succeeds."""
    async with Client() as client:
        graph = base_graph(steps=150)
        prompt_id = client.submit(graph)
        await client.until(lambda m: isinstance(m, dict) and m["type"] == "progress")
        post_json("/interrupt", {})
        messages = await client.finish(prompt_id)
        assert_run_order(messages, graph, prompt_id, "execution_interrupted")
        steps = [m["data"]["value"] for m in messages if isinstance(m, dict) and m["type"] == "progress"]
        assert max(steps) < 150, steps
        # A size the model does not run at (off its grid of 8; ComfyUI's step is a hint), and the
        # LCM sampler on a model that is not an LCM model, are refused with the graph.
        for graph in (base_graph(width=SIDE + 4), base_graph(sampler="lcm", cfg=1.5)):
            answer = refusal(graph, "prompt_outputs_failed_validation", "custom_validation_failed", "3")
            assert answer["node_errors"]["3"]["errors"][0]["details"], answer
        await run_graph(base_graph())


async def previews():
    """Step previews at each door: ComfyUI's binary frames (event 1, JPEG) with the fixture's
    "door" "comfy"; the web UI's /progress current_image in the fixture's "format", drawn as its
    "progress_type" says, with "door" "webui". Writes the last preview's picture to "out"."""
    if FIXTURE["door"] == "comfy":
        async with Client() as client:
            graph = base_graph(steps=3)
            prompt_id = client.submit(graph)
            messages = await client.finish(prompt_id)
            assert_run_order(messages, graph, prompt_id)
        frames = [m[1] for m in messages if not isinstance(m, dict)]
        assert len(frames) == 3, len(frames)
        for frame in frames:
            assert struct.unpack(">II", frame[:8]) == (1, 1), frame[:8]
            assert frame[8:10] == b"\xff\xd8", frame[8:16]
        picture = frames[-1][8:]
    else:
        status, answer = post_json("/sdapi/v1/options", {"show_progress_type": FIXTURE["progress_type"],
                                                         "live_previews_image_format": FIXTURE["format"]})
        assert status == 200, (status, answer)
        assert get_json("/sdapi/v1/options")[1]["show_progress_type"] == FIXTURE["progress_type"]
        held = posted_on_socket("/sdapi/v1/txt2img", {"prompt": "a long run", "steps": 150, "width": SIDE, "height": SIDE})
        progress = {}
        def shown():
            progress.update(get_json("/sdapi/v1/progress")[1])
            return progress.get("current_image")
        until(shown)
        picture = base64.b64decode(progress["current_image"])
        assert post_json("/sdapi/v1/interrupt", {})[0] == 200
        held.close()
        until(lambda: queue_state() == (0, 0))
    with open(FIXTURE["out"], "wb") as out:
        out.write(picture)


SCENARIOS = {f.__name__: f for f in (graphs, refused, hostile, interrupt, queue, routes, safety, connections, one_run, engine_interrupt,
                                     schedules, long_answers, access, access_token, previews)}

if __name__ == "__main__":
    asyncio.run(SCENARIOS[sys.argv[1]]())
    print("ok")
