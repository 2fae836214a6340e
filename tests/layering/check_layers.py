#!/usr/bin/env python3
"""The layers of src/, as the build draws them, checked in the sources:

- only src/platform includes the libraries it wraps (x264, libyuv, zimg,
  libavformat and its siblings, Asio);
- a subsystem's own pieces include only the platform layer and the
  subsystems below them (shell < intake < encoding < stream < recording);
- only the owner's operations (the files that include shell/video_encoder.h)
  and that header reach across every subsystem.

    check_layers.py SRC_DIR
"""
import os
import re
import sys

ORDER = ["shell", "intake", "encoding", "stream", "recording"]
WRAPPED = re.compile(r'#include\s*[<"](x264\.h|libyuv|zimg|libav(format|codec|util)/|asio)')
LOCAL = re.compile(r'#include\s*"([a-z_]+)/[^"]+"')
OWNER_HEADER = '#include "shell/video_encoder.h"'


def main():
    src = sys.argv[1]
    problems = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            where = f"{folder}/{name}"
            with open(os.path.join(path, name), encoding="utf-8") as file:
                text = file.read()
            if folder != "platform" and WRAPPED.search(text):
                problems.append(f"{where} includes a library only the platform layer may use")
            owner = OWNER_HEADER in text or where in ("shell/video_encoder.h", "shell/main.cpp")
            if folder == "platform" or owner:
                if folder == "platform":
                    for included in LOCAL.findall(text):
                        if included not in ("platform",):
                            problems.append(f"{where} includes {included}/, above the platform layer")
                continue
            level = ORDER.index(folder)
            for included in LOCAL.findall(text):
                if included != "platform" and (included not in ORDER or ORDER.index(included) > level):
                    problems.append(f"{where} includes {included}/, which is not below {folder}/")
    for problem in problems:
        print(problem)
    print(f"{len(problems)} layering problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
