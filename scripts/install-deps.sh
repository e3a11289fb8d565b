#!/usr/bin/env bash
# Installs every Debian package the project needs. Does nothing when they are all present.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config ccache lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # model runtime; OpenBLAS keeps libtorch's matrix products off reference BLAS
  libtorch-dev libopenblas0-openmp
  # the convolution kernels libtorch runs on, called directly for the held convolutions
  libdnnl-dev
  # text and data
  libicu-dev nlohmann-json3-dev
  # test oracles
  librandom123-dev python3 python3-numpy python3-icu python3-pil libsentencepiece-dev pngcheck imagemagick
  python3-torch  # torch.save makes the pickled weight files the readers are tested on
  cmark  # the CommonMark reference the help texts are read against
  # application: Qt 6 with QML, keychain, ZIP archives
  qt6-base-dev qt6-declarative-dev qt6-websockets-dev qt6-qpa-plugins libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qttest qtkeychain-qt6-dev libzip-dev zlib1g-dev
  # the file dialogs: the desktop's own, else Qt's widget dialog (typed path, home, places)
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qt-labs-platform
  # screens: the icon font compiled into the app, and the font screenshots are drawn with; the
  # fonts it falls back to for the symbols and CJK names our texts and catalogue use (Symbola:
  # "⛭", "🄺", "💡"; Droid Sans Fallback: "国风")
  fonts-material-design-icons-iconfont fonts-dejavu-core fonts-symbola fonts-droid-fallback
  # test session: a private bus and a throw-away keyring; archive and HTTP tools for fixtures
  dbus-daemon dbus-bin gnome-keyring libsecret-tools zip unzip curl
  # loopback peers of the network tests: TLS certificates, a WebSocket server of its own make
  openssl python3-websockets
  # the headless server: HTTP on the app's own toolkit, WebSockets on the same port
  qt6-httpserver-dev
  # the owner's password check (PAM), and the PAM stand-ins its tests run against
  libpam0g-dev libpam-wrapper pamtester
  # guide images: more photo formats, the desktop's file dialog, and Pillow for the test fixtures
  qt6-image-formats-plugins qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel python3-pil
  # the server's web page is tested in a real browser
  chromium chromium-driver
  # the GPU path: Vulkan's loader and headers, GLSL to SPIR-V at build time; its tests run on
  # Mesa's software device (lavapipe) under the validation layers
  libvulkan-dev glslc mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
