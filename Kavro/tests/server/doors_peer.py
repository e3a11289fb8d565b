"""Hostile and ordinary requests at each of the server's doors (ComfyUI's, OpenAI's, the web UI's),
with plain HTTP, judged as each API's own clients read the answers: every refusal is followed by an
ordinary request, which must still get its picture.

    doors_peer.py SCENARIO PORT [FIXTURE-JSON]
"""

import asyncio
import base64
import json
import sys

from comfy_peer import (base_graph, get_json, large_png, make_png, multipart, png_size, post_json, request, run_graph,
                        upscale_graph, FIXTURE, PORT)

LIMIT = 32000
PICTURE = make_png(64, 64)


def b64(data):
    return base64.b64encode(data).decode()


def openai(path, body=None, form=None, files=None):
    if form is not None or files is not None:
        raw, headers = multipart(form or {}, files or {})
        status, data = request("POST", path, raw=raw, headers=headers)
    else:
        status, data = request("POST", path, body, headers={"Content-Type": "application/json"})
    return status, json.loads(data)


def openai_refused(answer, status, expected_status, param, *words):
    assert status == expected_status, (status, answer)
    error = answer["error"]
    assert set(error) == {"message", "type", "param", "code"}, error
    assert error["param"] == param, error
    for word in words:
        assert word in error["message"], (word, error)


def webui(path, body):
    return post_json("/sdapi/v1" + path, body, headers={"Content-Type": "application/json"})


def webui_refused(answer, status, expected_status, *words):
    assert status == expected_status, (status, answer)
    assert isinstance(answer["detail"], str), answer
    for word in words:
        assert word in answer["detail"], (word, answer)


def openai_picture():
    status, answer = openai("/v1/images/generations", {"prompt": "a lighthouse", "size": "64x64", "response_format": "b64_json"})
    assert status == 200 and len(answer["data"]) == 1, (status, answer)
    return base64.b64decode(answer["data"][0]["b64_json"])


def webui_picture(**extra):
    status, answer = webui("/txt2img", {"prompt": "a lighthouse", "steps": 2, "width": 64, "height": 64, **extra})
    assert status == 200 and len(answer["images"]) >= 1, (status, str(answer)[:300])
    return answer


async def bounds():
    """Texts beyond the bound are refused at every door, naming it; /object_info says it; the
    history answers at most its bound of bytes."""
    long_text = "a" * (LIMIT + 1)
    status, described = get_json("/object_info/CLIPTextEncode")
    assert described["CLIPTextEncode"]["input"]["required"]["text"][1]["max_length"] == LIMIT, described

    status, answer = post_json("/prompt", {"prompt": base_graph(text=long_text)})
    assert status == 400, (status, str(answer)[:300])
    error = answer["node_errors"]["6"]["errors"][0]
    assert error["type"] == "value_longer_than_max" and str(LIMIT) in error["details"], error
    assert error["extra_info"]["input_name"] == "text", error
    workflow = {"workflow": {"notes": "w" * (3 << 20)}}
    status, answer = post_json("/prompt", {"prompt": base_graph(), "extra_data": {"extra_pnginfo": workflow}})
    assert status == 400 and "2 MB" in answer["error"]["details"], (status, str(answer)[:300])
    await run_graph(base_graph())

    status, answer = openai("/v1/images/generations", {"prompt": long_text})
    openai_refused(answer, status, 400, "prompt", str(LIMIT))
    assert answer["error"]["code"] == "string_above_max_length", answer
    openai_picture()

    for field in ("prompt", "negative_prompt"):
        status, answer = webui("/txt2img", {field: long_text, "steps": 2, "width": 64, "height": 64})
        webui_refused(answer, status, 422, field, str(LIMIT))
    webui_picture()

    # Pictures whose graphs carry nearly 2 MB each: the history answers the newest that fit in 8 MB.
    ids = []
    for i in range(5):
        graph = base_graph(seed=i)
        status, answer = post_json("/prompt", {"prompt": graph, "extra_data": {"extra_pnginfo": {"workflow": {"n": "w" * (1900 << 10)}}}})
        assert status == 200, (status, str(answer)[:300])
        ids.append(answer["prompt_id"])
    while True:
        status, queue = get_json("/queue")
        if not queue["queue_running"] and not queue["queue_pending"]:
            break
        await asyncio.sleep(0.05)
    status, raw = request("GET", "/history")
    history = json.loads(raw)
    assert status == 200 and len(raw) <= 8 << 20, (status, len(raw))
    assert ids[-1] in history and ids[0] not in history, list(history)
    status, two = get_json("/history?max_items=2")
    assert list(two) == ids[-2:], list(two)
    status, one = get_json(f"/history/{ids[0]}")
    assert ids[0] in one, "an entry left out of /history is still there by its id"
    await run_graph(base_graph())


async def openai_doors():
    """OpenAI's errors in its shape and words, naming the parameter; variations served; one picture
    per request's worth of files."""
    status, answer = openai("/v1/images/generations", {"prompt": "a lighthouse", "stream": True})
    openai_refused(answer, status, 400, "stream", "Streaming")
    # A size within the API's range that the model does not run at.
    status, answer = openai("/v1/images/generations", {"model": "sized", "prompt": "a lighthouse", "size": "1024x1024"})
    openai_refused(answer, status, 400, "size", "'size'", "1024x1024")
    status, answer = openai("/v1/images/generations", {"model": "dall-e-3", "prompt": "a lighthouse"})
    openai_refused(answer, status, 404, "model", "dall-e-3")
    status, answer = openai("/v1/images/generations", {"prompt": ""})
    openai_refused(answer, status, 400, "prompt", "Missing required parameter")
    status, answer = openai("/v1/images/generations", {"prompt": "a lighthouse", "n": 11})
    openai_refused(answer, status, 400, "n", "10")
    huge = large_png(30000, 30000, rows=1)
    status, answer = openai("/v1/images/edits", form={"prompt": "a door"}, files={"image": ("huge.png", huge)})
    openai_refused(answer, status, 413, "image", "30000x30000", str(8192 * 8192))
    status, answer = openai("/v1/images/edits", form={"prompt": "a door"}, files={"image": ("text.png", b"not a picture")})
    openai_refused(answer, status, 400, "image")
    raw, headers = multipart({"prompt": "a door"}, {})
    boundary = headers["Content-Type"].split("=")[1]
    two = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na door\r\n").encode()
    for name in ("image[]", "image[]"):
        two += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"a.png\"\r\n"
                "Content-Type: image/png\r\n\r\n").encode() + PICTURE + b"\r\n"
    two += f"--{boundary}--\r\n".encode()
    status, data = request("POST", "/v1/images/edits", raw=two, headers=headers)
    openai_refused(json.loads(data), status, 400, "image", "2 images")
    status, answer = openai("/v1/images/variations", form={"prompt": "x"}, files={"image": ("a.png", PICTURE)})
    openai_refused(answer, status, 400, "prompt")
    status, answer = openai("/v1/images/variations", form={"n": "2", "size": "128x128", "response_format": "b64_json"},
                            files={"image": ("a.png", PICTURE)})
    assert status == 200 and len(answer["data"]) == 2, (status, str(answer)[:300])
    status, answer = openai("/v1/chat/completions", {"messages": []})
    openai_refused(answer, status, 404, None, "/v1/chat/completions")
    status, answer = openai("/v1/images/generations", {"prompt": "a lighthouse", "size": "64x64"})
    assert status == 200, answer
    status, served = request("GET", answer["data"][0]["url"].split(f":{PORT}", 1)[1])
    assert status == 200 and served[:4] == b"\x89PNG", (status, served[:40])
    openai_picture()


async def webui_doors():
    """The web UI's statuses and fields: 422 naming the field for what Kavro cannot take, the GET
    routes its clients read at start, saving only when asked, an interrupted run answered."""
    not_base64 = "@@@ not base64 @@@"
    text_base64 = b64(b"plain text, no picture")
    cases = [
        ("/img2img", {"init_images": [not_base64]}, 422, ["init_images", "base64"]),
        ("/img2img", {"init_images": [text_base64]}, 422, ["init_images", "picture"]),
        ("/img2img", {"init_images": [b64(PICTURE)], "mask": text_base64}, 422, ["mask"]),
        ("/img2img", {"init_images": [b64(large_png(30000, 30000, rows=1))]}, 413, ["init_images", "pixels"]),
        ("/txt2img", {"restore_faces": True}, 422, ["restore_faces"]),
        ("/txt2img", {"override_settings": {"CLIP_stop_at_last_layers": 13}}, 422, ["CLIP_stop_at_last_layers"]),
        ("/txt2img", {"clip_skip": "two"}, 422, ["clip_skip"]),
        ("/txt2img", {"styles": ["cinematic"]}, 422, ["styles"]),
    ]
    for path, body, expected, words in cases:
        status, answer = webui(path, {"prompt": "x", "steps": 2, "width": 64, "height": 64, **body})
        webui_refused(answer, status, expected, *words)
    status, answer = webui("/png-info", {"image": text_base64})
    webui_refused(answer, status, 422, "image")
    status, answer = webui("/options", {"CLIP_stop_at_last_layers": 13})
    webui_refused(answer, status, 422, "CLIP_stop_at_last_layers")
    assert webui("/options", {"CLIP_stop_at_last_layers": 2})[0] == 200
    assert get_json("/sdapi/v1/options")[1]["CLIP_stop_at_last_layers"] == 2
    assert webui("/options", {"CLIP_stop_at_last_layers": 1})[0] == 200

    status, answer = get_json("/sdapi/v1/no-such-route")
    assert status == 404 and answer == {"detail": "Not Found"}, (status, answer)
    # VAEs as the web UI lists them, by file name, which "sd_vae" takes; "Automatic" and "None" too.
    status, vaes = get_json("/sdapi/v1/sd-vae")
    assert status == 200 and vaes == [{"model_name": "vae-ft-mse.safetensors", "filename": "vae-ft-mse.safetensors"}], vaes
    assert get_json("/sdapi/v1/options")[1]["sd_vae"] == "Automatic"
    for chosen in ("vae-ft-mse.safetensors", "None", "Automatic"):
        assert webui("/options", {"sd_vae": chosen})[0] == 200, chosen
        assert get_json("/sdapi/v1/options")[1]["sd_vae"] == chosen
    status, answer = webui("/options", {"sd_vae": "../../secret.safetensors"})
    webui_refused(answer, status, 404, "sd_vae")
    status, answer = webui("/txt2img", {"prompt": "x", "override_settings": {"sd_vae": "kl-f8-anime2.ckpt"}})
    webui_refused(answer, status, 404, "override_settings.sd_vae", "kl-f8-anime2.ckpt")
    for route in ("prompt-styles", "face-restorers", "hypernetworks"):
        status, answer = get_json(f"/sdapi/v1/{route}")
        assert status == 200 and answer == [], (route, status, answer)
    status, scripts = get_json("/sdapi/v1/scripts")
    assert status == 200 and "controlnet" in scripts["txt2img"] and "controlnet" in scripts["img2img"], scripts
    status, flags = get_json("/sdapi/v1/cmd-flags")
    assert status == 200 and flags["api"] is True, flags
    assert flags["device"] == "AMD Radeon RX 7800 XT" and flags["use_cpu"] == [], flags
    status, memory = get_json("/sdapi/v1/memory")
    assert status == 200 and memory["ram"]["total"] > 0 and "error" in memory["cuda"], memory
    assert memory["device"] == {"name": "AMD Radeon RX 7800 XT", "total": 16 << 30}, memory

    # Saved only when asked: the C++ side counts the output folder's files.
    webui_picture()
    webui_picture(save_images=True)
    made = webui_picture(batch_size=2, n_iter=2)
    info = json.loads(made["info"])
    assert len(made["images"]) == 4 and info["batch_size"] == 2, info

    # An interrupted run answers 200 with what it finished; while it runs, an estimate of what is left.
    held = asyncio.get_running_loop().run_in_executor(None, lambda: webui("/txt2img", {"prompt": "wait for interrupt", "steps": 5,
                                                                                       "width": 64, "height": 64}))
    while True:
        status, progress = get_json("/sdapi/v1/progress")
        if progress["state"]["job"] and progress["state"]["sampling_step"] >= 1:
            break
        await asyncio.sleep(0.02)
    assert progress["eta_relative"] > 0, progress
    assert webui("/skip", {})[0] == 200
    status, answer = await held
    assert status == 200 and answer["images"] == [], (status, str(answer)[:300])
    webui_picture()


async def upscaler_doors():
    """An added upscaler (FIXTURE: "added" its name, "added_file" its file, "added_scale" its scale)
    at each door: the web UI's list, its extras and hires fix, ComfyUI's loader; what cannot be done
    is refused naming the field."""
    name, scale = FIXTURE["added"], FIXTURE["added_scale"]
    status, listed = get_json("/sdapi/v1/upscalers")
    assert status == 200 and {"name": name, "model_name": name, "model_path": None, "model_url": None, "scale": scale} in listed, listed
    status, info = get_json("/object_info/UpscaleModelLoader")
    assert FIXTURE["added_file"] in info["UpscaleModelLoader"]["input"]["required"]["model_name"][0], info

    def single(**extra):
        return webui("/extra-single-image", {"image": b64(make_png(64, 48)), "upscaler_1": name, **extra})

    # (door, request, status, picture sizes or words of the refusal)
    cases = [
        ("scale by", lambda: single(upscaling_resize=2), 200, [(128, 96)]),
        ("scale by, several passes", lambda: single(upscaling_resize=scale * scale), 200, [(64 * scale * scale, 48 * scale * scale)]),
        ("scale to, cut to the size", lambda: single(resize_mode=1, upscaling_resize_w=100, upscaling_resize_h=100), 200, [(100, 100)]),
        ("a plain resize", lambda: single(upscaler_1="Lanczos", upscaling_resize=1.5), 200, [(96, 72)]),
        ("a batch, in order", lambda: webui("/extra-batch-images", {"imageList": [{"data": b64(make_png(64, 64)), "name": "a.png"},
                                                                                 {"data": b64(make_png(32, 48)), "name": "b.png"}],
                                                                   "upscaler_1": name, "upscaling_resize": 2}),
         200, [(128, 128), (64, 96)]),
        ("an upscaler no one has", lambda: single(upscaler_1="SwinIR_4x"), 404, ["SwinIR_4x"]),
        ("faces restored", lambda: single(gfpgan_visibility=0.5), 422, ["gfpgan_visibility"]),
        ("a second upscaler blended", lambda: single(upscaler_2=name, extras_upscaler_2_visibility=0.5), 422,
         ["extras_upscaler_2_visibility"]),
        ("a factor past 8", lambda: single(upscaling_resize=9), 422, ["upscaling_resize"]),
        ("a result past 8192", lambda: webui("/extra-single-image", {"image": b64(make_png(2000, 8)), "upscaling_resize": 5}), 422,
         ["upscaling_resize", "8192"]),
        ("no picture", lambda: webui("/extra-single-image", {"upscaler_1": name}), 422, ["image"]),
    ]
    for door, make, expected, outcome in cases:
        status, answer = make()
        if expected != 200:
            webui_refused(answer, status, expected, *outcome)
            continue
        assert status == 200, (door, status, str(answer)[:300])
        pictures = [answer["image"]] if "image" in answer else answer["images"]
        sizes = [png_size(base64.b64decode(picture)) for picture in pictures]
        assert sizes == outcome, (door, sizes)

    # The hires fix's upscaler, by the web UI's name.
    side = FIXTURE["side"]
    status, answer = webui("/txt2img", {"prompt": "a lighthouse", "steps": 2, "width": side, "height": side, "enable_hr": True,
                                        "hr_scale": 2, "hr_upscaler": name, "hr_second_pass_steps": 1, "denoising_strength": 0.5})
    assert status == 200 and len(answer["images"]) == 1, (status, str(answer)[:300])
    assert png_size(base64.b64decode(answer["images"][0])) == (2 * side, 2 * side)
    assert f"Hires upscaler: {name}" in json.loads(answer["info"])["infotexts"][0], answer["info"]

    # ComfyUI's loader, by the file's name.
    messages, pictures = await run_graph(upscale_graph())
    assert [png_size(p) for p in pictures] == [(side * scale, side * scale)], [png_size(p) for p in pictures]


SCENARIOS = {f.__name__: f for f in (bounds, openai_doors, webui_doors, upscaler_doors)}

if __name__ == "__main__":
    asyncio.run(SCENARIOS[sys.argv[1]]())
    print("ok")
