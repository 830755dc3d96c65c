#!/usr/bin/env bash
# Installs what the accuracy evaluation needs on top of the project's set-up:
# the renderers and soundfonts, the audio tools, the plotting library and
# the Debian packages the corpus is made from (MIDI scores and recordings).
# Idempotent: a second run only checks that everything is in place.
quaverly_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)"
source "$quaverly_scripts/lib/prelude.sh"
source "$quaverly_scripts/lib/apt.sh"

install_packages \
  python3 python3-numpy python3-matplotlib python3-mido \
  fluidsynth timgm6mb-soundfont musescore-general-soundfont-small fluidr3mono-gm-soundfont \
  sox libsox-fmt-all rubberband-cli \
  openttd-openmsx singularity-music
