#!/usr/bin/env python3
"""The layers of src/, as the build draws them, checked in the sources:

- only the wrappers (platform, codec, mp4) include the libraries they wrap:
  Asio in platform, x264, libyuv and zimg in codec; libavformat and its
  siblings nowhere, since the product does not use them;
- every folder includes only itself and the folders it stands on, as the
  tree below says, so no include runs back up or sideways.

    check_layers.py SRC_DIR
"""
import os
import re
import sys

# Each folder and what it may include besides itself.
BELOW = {
    "platform": set(),
    "media": {"platform"},
    "codec": {"platform", "media"},
    "mp4": {"platform", "media"},
    "protocol": {"platform", "media"},
    "intake": {"platform", "protocol"},
    "encoding": {"platform", "media", "codec", "protocol", "intake"},
    "stream": {"platform", "media", "protocol"},
    "recording": {"platform", "media", "codec", "mp4", "protocol", "intake", "encoding"},
    "shell": {"platform", "media", "codec", "mp4", "protocol", "intake", "encoding", "stream", "recording"},
}
LIBRARIES = {
    "platform": re.compile(r"asio"),
    "codec": re.compile(r"x264\.h|libyuv|zimg"),
}
WRAPPED = re.compile(r'#include\s*[<"](x264\.h|libyuv|zimg|libav(format|codec|util)/|asio)[^>"]*[>"]')
LOCAL = re.compile(r'#include\s*"([a-z0-9_]+)/[^"]+"')
# The owner wires the parts; nothing outside shell/ may reach it.
OWNER_HEADER = '#include "shell/video_encoder.h"'


def main():
    src = sys.argv[1]
    problems = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in BELOW:
            problems.append(f"{folder}/ is not a known layer")
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            where = f"{folder}/{name}"
            with open(os.path.join(path, name), encoding="utf-8") as file:
                text = file.read()
            for match in WRAPPED.finditer(text):
                allowed = LIBRARIES.get(folder)
                if not allowed or not allowed.search(match.group(1)):
                    problems.append(f"{where} includes {match.group(1)}, which {folder}/ does not wrap")
            if OWNER_HEADER in text and folder != "shell":
                problems.append(f"{where} includes the owner's header")
            for included in LOCAL.findall(text):
                if included != folder and included not in BELOW[folder]:
                    problems.append(f"{where} includes {included}/, which {folder}/ does not stand on")
    for problem in problems:
        print(problem)
    print(f"{len(problems)} layering problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
