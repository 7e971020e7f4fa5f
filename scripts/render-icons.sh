#!/usr/bin/env bash
# Renders the dashboard's and launcher's PNG icon from its SVG source. The PNG is
# committed; run this again after changing assets/orvanta-icon.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 256 --height 256 --output assets/orvanta-icon.png assets/orvanta-icon.svg
