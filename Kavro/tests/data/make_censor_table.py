#!/usr/bin/python3
# Writes censor_table.json: prompts and what the censoring must make of them. ASCII prompts use
# Python's re (\b, re.escape(term), \b); prompts with non-ASCII letters next to the terms use ICU's
# own regular expressions through python3-icu, so word edges follow ICU's rules. Run once with
# Debian's python3; the tests read the committed file.
import json
import random
import re

import icu

TERMS = ["naked", "nude", "sex", "nudity", "porn", "porno", "pornographic", "pornography", "masturbating",
         "masturbate", "masturbation", "dildo", "orgy", "vagina", "pussy", "cunt", "penis", "dick", "anal", "cum",
         "hate", "NSFW", "horny", "sexually", "erotic", "explicit", "blowjob", "blow job", "blow-job", "sucking",
         "suck", "spread-legs", "spreading-legs", "threesome", "fucking", "fuck", "sexo", "desnuda", "desnudo",
         "desnudas", "desnudos", "culo", "ano", "vagina", "pene", "odio"]
TIDY = [(", ,", ","), (" , ", ", "), (",,", ","), (". .", "."), (" . ", ". "), ("..", "."), (" -", " "), ("- ", " "),
        ("  ", " ")]


def tidy(text):
    for old, new in TIDY:
        text = text.replace(old, new)
    return text


def censor_re(text):
    for term in TERMS:
        text = re.sub(r'\b' + re.escape(term) + r'\b', '', text)
    return tidy(text)


def censor_icu(text):
    result = icu.UnicodeString(text)
    for term in TERMS:
        escaped = ''.join('\\' + c if c in '\\^$.|?*+()[]{}-/#&~' else c for c in term)
        matcher = icu.RegexPattern.compile('\\b' + escaped + '\\b').matcher(result)
        result = icu.UnicodeString(matcher.replaceAll(''))
    return tidy(str(result))


rng = random.Random(1214)
words = TERMS + ["a", "cat", "portrait", "of", "woman", "Naked", "sexy", "dress", "non-nude", "hated", "cumulus",
                 "analysis", "oil", "painting", "(", ")", "[nude]", "nude.", ",", ".", "-", "  ", "anos", "Ano",
                 "piano", "blow", "job", "spread", "legs", "NSFW!", "dickens", "a+b", "c++"]
separators = [" ", ", ", " ", "-", ". ", "  ", ","]
ascii_rows = []
for _ in range(300):
    parts = [rng.choice(words) for _ in range(rng.randint(1, 9))]
    prompt = ''.join(p + rng.choice(separators) for p in parts).strip(" ") if rng.random() < 0.5 else \
        ''.join(p + rng.choice(separators) for p in parts)
    ascii_rows.append([prompt, censor_re(prompt)])

unicode_prompts = ["éporn", "pornë", "ünude ünude", "über nude ü", "naïve nude", "nude\u00e9", "日本 nude 日本",
                   "日本nude", "nude\u0301 text", "ano año anos", "Ωsex Ω sex", "\u00a0nude\u00a0", "sex\u200bsex",
                   "straße porn straße", "cafe\u0301 fuck"]
unicode_rows = [[p, censor_icu(p)] for p in unicode_prompts]
with open('censor_table.json', 'w') as out:
    json.dump({"ascii": ascii_rows, "unicode": unicode_rows}, out, ensure_ascii=False, indent=0)
