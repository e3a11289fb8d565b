#!/usr/bin/env python3
"""An independent reader of the request documents our encoder writes.

Runs the test binary's round-trip test, which writes two documents into a temporary folder, then
checks them with nothing but Python's standard library (and pngcheck for the images): the key
sets, which keys may be null and which are left out, the UUID texts, strict Base64 and the size in
each PNG header.
"""
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PROJECT_REQUIRED = ["keyFrames", "animationIsOn", "numberOfImages", "previews", "selectedUpscalingModel",
                    "siVideoFrames", "cnVideoFrames", "cnVideoFramesFace", "cnVideoFramesPose", "cnVideoFramesBoth",
                    "cnVideoFramesSketch", "cnVideoFramesDepth", "cnVideoFramesSegmented",
                    "cnVideoFramesSegmentedSubject", "cnVideoFramesSegmentedBackground", "frameRate",
                    "generatedVideoSeconds"]
PROJECT_OPTIONAL = ["canvasIsOn", "canvasImages", "doCanvasBlending", "disableSafety", "jobID"]
FRAME_REQUIRED = ["frameIndex", "isEnabled", "stepsIsEnabled", "guidanceScaleIsEnabled", "strengthIsEnabled",
                  "siZoomScaleIsEnabled", "siRotationIsEnabled", "siDragOffsetIsEnabled", "cnZoomScaleIsEnabled",
                  "cnRotationIsEnabled", "cnDragOffsetIsEnabled"]
FRAME_NULLABLE = ["positivePrompt", "stylePrompt", "negativePrompt", "seed", "steps", "guidanceScale", "modelID",
                  "processing", "strength", "currentControlNets", "useLastImageAsGuideImageInAnimation",
                  "useLastImageAsCNImageInAnimation", "startingImageZoomPanIsOn", "siZoomScale", "siRotation",
                  "siDragOffset", "controlNetZoomPanIsOn", "cnZoomScale", "cnRotation", "cnDragOffset", "scheduler",
                  "timeStepSpacing", "startingImage"]
FRAME_OMITTED = ["hasStartingImage", "currentControlNetsJob", "siImageBackgroundColor", "cnImageBackgroundColor"]
CONTROLNET_FORMS = ["image", "imageSegmented", "imageSegmentedSubject", "imageSegmentedBackground", "imageSketch",
                    "imageDepth", "imagePose", "imageFace", "imageBoth"]
CONTROLNET_FLAGS = ["isInverted", "isInvertedSegment", "isInvertedSegmentSubject", "isInvertedSegmentBackground",
                    "isInvertedSketch", "isInvertedDepth", "isInvertedPose", "isInvertedFace", "isInvertedBoth"]
UUID = re.compile(r"^[0-9A-F-]{36}$")

failures = []
checked_images = 0


def check(condition, message):
    if not condition:
        failures.append(message)


def check_png(text, size, where, folder):
    global checked_images
    try:
        data = base64.b64decode(text, validate=True)
    except ValueError as error:
        check(False, f"{where}: not strict Base64 ({error})")
        return
    check(data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", f"{where}: not a PNG")
    width, height = struct.unpack(">II", data[16:24])
    check((width, height) == size, f"{where}: {width}x{height}, expected {size[0]}x{size[1]}")
    path = os.path.join(folder, f"image{checked_images}.png")
    with open(path, "wb") as out:
        out.write(data)
    result = subprocess.run(["pngcheck", "-q", path], capture_output=True, text=True)
    check(result.returncode == 0, f"{where}: pngcheck: {result.stdout.strip()}")
    checked_images += 1


def check_document(document, name, folder):
    keys = list(document)
    check(keys[:17] == PROJECT_REQUIRED, f"{name}: required keys {keys[:17]}")
    check(set(keys[17:]) <= set(PROJECT_OPTIONAL), f"{name}: unexpected keys {keys[17:]}")
    check(all(document[key] is not None for key in keys), f"{name}: a document key written as null")
    if "jobID" in document:
        check(UUID.match(document["jobID"]), f"{name}: jobID {document['jobID']}")
    for i, frame in enumerate(document["keyFrames"]):
        where = f"{name}.keyFrames[{i}]"
        for key in FRAME_REQUIRED:
            check(isinstance(frame.get(key), bool) or key == "frameIndex", f"{where}.{key} missing")
        for key in FRAME_NULLABLE:
            check(key in frame, f"{where}.{key} must be written, as null when absent")
        for key in FRAME_OMITTED:
            check(frame.get(key, 0) is not None, f"{where}.{key} written as null")
        check(set(frame) <= set(FRAME_REQUIRED + FRAME_NULLABLE + FRAME_OMITTED), f"{where}: unknown keys")
        if frame["startingImage"] is not None:
            check_png(frame["startingImage"], (512, 512), f"{where}.startingImage", folder)
        for j, controlNet in enumerate(frame["currentControlNets"] or []):
            check(list(controlNet) == ["name"] + CONTROLNET_FLAGS + CONTROLNET_FORMS + ["cnImageState"],
                  f"{where}.currentControlNets[{j}] keys")
            for form in CONTROLNET_FORMS:
                if controlNet[form] is not None:
                    check_png(controlNet[form], (512, 512), f"{where}.currentControlNets[{j}].{form}", folder)
        for j, job in enumerate(frame.get("currentControlNetsJob", [])):
            check(list(job) == ["name", "hasImage", "cnImageState", "mlmodelc"], f"{where}.currentControlNetsJob[{j}]")
    for key in PROJECT_REQUIRED[5:15]:
        for i, frame in enumerate(document[key]):
            check("time" in frame and set(frame) <= {"image", "time"}, f"{name}.{key}[{i}] keys")
            if "image" in frame:
                check_png(frame["image"], (512, 512), f"{name}.{key}[{i}].image", folder)
    for i, tile in enumerate(document.get("canvasImages", [])):
        check(UUID.match(tile["id"]), f"{name}.canvasImages[{i}].id")
        check(len(tile["quadrant"]) == 2, f"{name}.canvasImages[{i}].quadrant")
        if "image" in tile:
            check_png(tile["image"], (300, 200), f"{name}.canvasImages[{i}].image", folder)


def main():
    binary = sys.argv[1]
    if shutil.which("pngcheck") is None:
        print("pngcheck is missing (scripts/install-deps.sh installs it)")
        return 1
    with tempfile.TemporaryDirectory() as folder:
        environment = dict(os.environ, KAVRO_REQUEST_DOCUMENT_DIR=folder, QT_QPA_PLATFORM="offscreen")
        run = subprocess.run([binary, "--gtest_filter=RequestDocumentProject.RoundTripsAFullDocument"], env=environment,
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout[-3000:], run.stderr[-3000:])
            return 1
        for name in ("full", "minimal"):
            with open(os.path.join(folder, name + ".json"), encoding="utf-8") as document:
                check_document(json.load(document), name, folder)
    check(checked_images >= 4, f"only {checked_images} images checked")
    for failure in failures:
        print("FAIL", failure)
    print(f"{checked_images} images and 2 documents checked: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
