#!/usr/bin/env python3
"""Builds the bundled model catalogue from its reviewable source.

    scripts/catalogue/generate.py           writes Kavro/resources/catalogue/catalogue.json
    scripts/catalogue/generate.py --check   fails when the committed file differs from the source

The source (catalogue-source.json, beside this script) holds one record per model family: its
name stem, display name, label style, leanings and rows. A row names a kind (tier, precision,
size and ControlNet build) from which its fields follow; a row that breaks the pattern of its
kind says so field by field. The architecture flags come from the family records in
Kavro/resources/catalogue/families.json, so family and rows cannot drift apart.
"""
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = pathlib.Path(__file__).resolve().parent / "catalogue-source.json"
FAMILIES = ROOT / "Kavro/resources/catalogue/families.json"
OUTPUT = ROOT / "Kavro/resources/catalogue/catalogue.json"

SUFFIXES = ("original_compiled", "split_einsum_compiled", "split_einsum_v2_compiled")
DEFAULT_PIXELS = {"xl": 1024, "xlt": 1024, "st": 512, "lcm": 512, "sd3": 512}
BRACKETS = {"8": "[8bit]", "6": "[6bit]", "45": "[4.5 bit]", "4": "[4 bit]"}

# kind: tier, id pattern, name pattern, archive weight, ControlNet build, lists it stands in.
# "{size}" in a name pattern is the size word, "{bits}" the precision in brackets.
KINDS = {
    "st_o_768_cn":  ("t21_st_o_768",   "{stem}_768",        "{name} {size}",        3.6, True,  "mac"),
    "st_o_512_cn":  ("t22_st_o_512",   "{stem}",            "{name}",               3.6, True,  "mac"),
    "st_o_512":     ("t22_st_o_512",   "{stem}",            "{name}",               2.5, False, "mac"),
    "st_6_cn":      ("t23_st_6_512",   "{stem}_6bit",       "{name} {bits}",        1.6, True,  "mac"),
    "st_6":         ("t23_st_6_512",   "{stem}_6bit_nocn",  "{name} {bits}",        0.9, False, "phone"),
    "lcm_o_768_cn": ("t41_lcm_o_768",  "{stem}_768",        "{name} {size}",        3.6, True,  "mac"),
    "lcm_o_512_cn": ("t42_lcm_o_512",  "{stem}_512",        "{name}",               3.6, True,  "mac"),
    "lcm_o_512":    ("t42_lcm_o_512",  "{stem}_nocn",       "{name}",               2.0, False, "phone"),
    "lcm_6_cn":     ("t43_lcm_6_512",  "{stem}_6bit",       "{name} {bits}",        1.6, True,  "mac"),
    "lcm_6":        ("t43_lcm_6_512",  "{stem}_6bit_nocn",  "{name} {bits}",        0.9, False, "phone"),
    "xl_o_1024":    ("t11_xl_o_1024",  "{stem}",            "{name}",               6.4, False, "mac"),
    "xl_8_1024":    ("t12_xl_8_1024",  "{stem}_8bit",       "{name} {bits}",        3.5, False, "mac"),
    "xl_45_1024":   ("t13_xl_45_1024", "{stem}_mixed-bit",  "{name} {bits}",        4.3, False, "mac"),
    "xl_o_896":     ("t14_xl_o_896",   "{stem}_896",        "{name} {size}",        5.1, False, "mac"),
    "xl_8_896":     ("t15_xl_8_896",   "{stem}_896_8bit",   "{name} {size} {bits}", 3.5, False, "mac"),
    "xl_8_768":     ("t16_xl_8_768",   "{stem}_768_8bit",   "{name} {size} {bits}", 2.6, False, "mac"),
    "xl_4_768":     ("t17_xl_4_768",   "{stem}_768_4bit",   "{name} {size} {bits}", 2.3, False, "none"),
    "xlt_o_1024":   ("t31_xlt_o_1024", "{stem}",            "{name}",               6.4, False, "mac"),
    "xlt_8_1024":   ("t32_xlt_8_1024", "{stem}_8bit",       "{name} {bits}",        3.5, False, "mac"),
    "xlt_o_896":    ("t33_xlt_o_896",  "{stem}_896",        "{name} {size}",        5.1, False, "mac"),
    "xlt_8_896":    ("t34_xlt_8_896",  "{stem}_896_8bit",   "{name} {size} {bits}", 3.5, False, "mac"),
    "xlt_8_768":    ("t35_xlt_8_768",  "{stem}_768_8bit",   "{name} {size} {bits}", 2.6, False, "mac"),
    "xlt_8_512":    ("t36_xlt_8_512",  "{stem}_512_8bit",   "{name} {size} {bits}", 2.3, False, "mac"),
    "sd3_o_1024":   ("t51_sd3_o_1024", "{stem}_1024",       "{name} {size}",        13.7, False, "mac"),
    "sd3_o_512":    ("t54_sd3_o_512",  "{stem}_512",        "{name}",               6.2, False, "mac"),
}
# The usual rows of a family, in order.
TEMPLATES = {
    "sd": ["st_o_768_cn", "st_6_cn", "st_6"],
    "lcm": ["lcm_o_768_cn", "lcm_6_cn", "lcm_6"],
    "xl": ["xl_o_1024", "xl_8_1024", "xl_8_896"],
    "xl2": ["xl_o_1024", "xl_8_896"],
}
# Row fields a source row may set directly, when it breaks the pattern of its kind.
OVERRIDABLE = {"supportsEncoder", "supportsControlNet", "quantized", "isSD3XL", "isIOSslowest",
               "hasOriginalVersionOnly", "onlySplitEinsumV2available", "isLCM", "isTurboXL",
               "isArtistic", "isRealistic"}


class SourceError(Exception):
    pass


def tier_parts(tier):
    head, family_code, weight_code, pixels = tier.split("_")
    return family_code, weight_code, int(pixels)


def label_for(style, row_id, suffix):
    """The version label of a row: the id without "coreml-", the id, or a family label plus the
    row's own ending."""
    if style == "plain":
        return row_id[len("coreml-"):]
    if style == "id":
        return row_id
    if isinstance(style, dict) and "repo" in style:
        return style["repo"] + suffix
    if isinstance(style, dict) and "free" in style:
        return style["free"] + suffix
    raise SourceError("unknown label style %r" % (style,))


def distinguishing_part(family_stem, name):
    """What sets a row apart within its family: its id after the family stem, or after the part
    both share up to the last separator when the row is another version."""
    if name.startswith(family_stem):
        return name[len(family_stem):]
    shared = 0
    for i, (a, b) in enumerate(zip(family_stem, name)):
        if a != b:
            break
        if a in "_-":
            shared = i + 1
    return "_" + name[shared:]


def build_row(family, flags, spec):
    if isinstance(spec, str):
        spec = {"kind": spec}
    kind = spec["kind"]
    if kind not in KINDS:
        raise SourceError("%s: unknown row kind %s" % (family["family"], kind))
    tier, id_pattern, name_pattern, weight, controlnet, lists = KINDS[kind]
    family_code, weight_code, pixels = tier_parts(tier)
    stem = spec.get("stem", family["stem"])
    name = spec.get("displayStem", family["name"])
    row_id = "coreml-" + spec.get("id", id_pattern.format(stem=stem))
    size = spec.get("size", pixels if pixels != DEFAULT_PIXELS[family_code] else None)
    size_word = spec.get("sizeWord", "%dpx" % size if size else "%dpx" % pixels)
    if "name" in spec:
        short_name = spec["name"]
    else:
        short_name = name_pattern.format(name=name, size=size_word, bits=spec.get("bits", BRACKETS.get(weight_code, "")))
    label_style = spec.get("label", family.get("label", "plain"))
    label_suffix = spec.get("labelSuffix", distinguishing_part(family["stem"], row_id[len("coreml-"):]))
    row = {
        "parentId": family["family"],
        "modelId": row_id,
        "modelVersion": spec.get("version", label_for(label_style, row_id, label_suffix)),
        "originalAttentionSuffix": SUFFIXES[0],
        "splitAttentionSuffix": SUFFIXES[1],
        "splitAttentionV2Suffix": SUFFIXES[2],
        "supportsEncoder": True,
        "supportsControlNet": controlnet,
        "supportsAttentionV2": weight_code == "6",
        "onlySplitEinsumV2available": False,
        "quantized": weight_code != "o",
        "isXL": family_code in ("xl", "xlt"),
        "isSD3": family_code == "sd3",
        "isSD3XL": False,
    }
    if size:
        row["customSize"] = [size, size]
    row.update({
        "modelShortName": short_name,
        "zipWeight": spec.get("weight", weight),
        "isIOSslowest": False,
        "hasOriginalVersionOnly": family_code in ("xl", "xlt", "sd3"),
        "isUserModel": False,
        "isLCM": flags["isLCM"],
        "isTurboXL": flags["isTurboXL"],
        "isArtistic": family["artistic"],
        "isRealistic": family["realistic"],
        "tier": tier,
    })
    for key, value in spec.get("set", {}).items():
        if key not in OVERRIDABLE:
            raise SourceError("%s: %s cannot be set on a row" % (row_id, key))
        row[key] = value
    row_lists = set(spec.get("lists", [lists] if lists != "none" else []))
    if spec.get("alsoMac"):
        row_lists.add("mac")
    return row, row_lists


def expand_list(name, order, rows_by_family, row_lists, index):
    """A list in the source names families (all their rows in that list, in row order, except
    rows named on their own elsewhere in it) and single rows by id."""
    named = {entry for entry in order if entry.startswith("coreml-")}
    result = []
    for entry in order:
        if entry.startswith("coreml-"):
            if entry not in index:
                raise SourceError("%s: unknown row %s" % (name, entry))
            result.append(entry)
        elif entry in rows_by_family:
            result.extend(r for r in rows_by_family[entry] if name in row_lists[r] and r not in named)
        else:
            raise SourceError("%s: unknown family %s" % (name, entry))
    missing = [r for r in index if name in row_lists[r] and r not in result]
    if missing:
        raise SourceError("%s: rows meant for it but not placed: %s" % (name, ", ".join(missing)))
    return result


def generate():
    source = json.loads(SOURCE.read_text(encoding="utf-8"))
    family_flags = {f["id"]: f for f in json.loads(FAMILIES.read_text(encoding="utf-8"))}
    entries, row_lists, rows_by_family, index = [], {}, {}, {}
    for family in source["families"]:
        if family["family"] not in family_flags:
            raise SourceError("unknown family %s" % family["family"])
        specs = TEMPLATES.get(family.get("template"), []) + family.get("rows", [])
        if "template" in family and family["template"] not in TEMPLATES:
            raise SourceError("%s: unknown template %s" % (family["family"], family["template"]))
        for spec in specs:
            row, lists = build_row(family, family_flags[family["family"]], spec)
            if row["modelId"] in index:
                raise SourceError("row %s stands twice" % row["modelId"])
            index[row["modelId"]] = row
            row_lists[row["modelId"]] = lists
            rows_by_family.setdefault(family["family"], []).append(row["modelId"])
            entries.append(row)
    document = {
        "entries": entries,
        "macList": expand_list("mac", source["macList"], rows_by_family, row_lists, index),
        "phoneList": expand_list("phone", source["phoneList"], rows_by_family, row_lists, index),
        "roles": source["roles"],
    }
    for role, ids in document["roles"].items():
        for row_id in [ids] if isinstance(ids, str) else ids:
            if row_id not in index:
                raise SourceError("role %s names unknown row %s" % (role, row_id))
    return render(document)


def render(document):
    """One entry per line, so that a change to one row is one line of diff."""
    lines = ["{", '  "entries": [']
    lines.append(",\n".join("    " + json.dumps(e, ensure_ascii=False) for e in document["entries"]))
    lines.append("  ],")
    for key in ("macList", "phoneList"):
        lines.append('  "%s": [' % key)
        lines.append(",\n".join("    " + json.dumps(i) for i in document[key]))
        lines.append("  ],")
    lines.append('  "roles": ' + json.dumps(document["roles"], ensure_ascii=False))
    lines.append("}")
    return "\n".join(lines) + "\n"


def main(arguments):
    try:
        text = generate()
    except (SourceError, KeyError, ValueError) as error:
        print("catalogue source: %s" % error, file=sys.stderr)
        return 2
    if "--check" in arguments:
        if OUTPUT.read_text(encoding="utf-8") != text:
            print("%s differs from what %s gives; run scripts/catalogue/generate.py and commit the result"
                  % (OUTPUT.relative_to(ROOT), SOURCE.relative_to(ROOT)), file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
