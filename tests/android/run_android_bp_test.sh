#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Usage: run_android_bp_test.sh SOURCE_DIR
# Checks the platform-tree build file (Android.bp) where no platform tree is:
#  1. bpfmt finds nothing to change in it;
#  2. every module's sources, include folders and libraries exist (sources
#     and folders in this tree; libraries as a module of the file, or as one of
#     the platform libraries or header modules a tree supplies), and every
#     module is under the project's licence: a license module of kind
#     Apache-2.0 with LICENSE as its text, the package's default and named by
#     each module;
#  3. mini-soong, with the host compilers, builds libkalvor from it against
#     Debian's real liblog and stubs of the other platform libraries, and a
#     program linked with that build decodes a known event message, loaded
#     with immediate binding.
set -euo pipefail
src_dir="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
bp="$src_dir/Android.bp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in bpfmt mini-soong make; do command -v "$tool" >/dev/null || fail "$tool is missing (./run setup)"; done
# mini-soong is a Python program of Debian's; its parser reads the file here too.
python=/usr/bin/python3
# What a platform tree supplies: the libraries that define the platform
# interface (platform/kalvor_platform.h), and the header-only libraries.
platform_libs=(liblog libcutils libhardware_legacy libdiag libplatform_util)
header_modules=(libcli11_headers libnlohmann_json_headers)

echo "== 1. bpfmt"
bpfmt -d "$bp" >"$work/bpfmt.diff" 2>&1 || { cat "$work/bpfmt.diff"; fail "bpfmt could not read Android.bp"; }
[ ! -s "$work/bpfmt.diff" ] || { cat "$work/bpfmt.diff"; fail "bpfmt would change Android.bp"; }

echo "== 2. what the modules name"
(cd "$src_dir" && "$python" - "$bp" "${platform_libs[*]}" "${header_modules[*]}") <<'PY'
import glob, os, sys
from mini_soong.parser import soong
from mini_soong.model import Module
bp, platform, headers = sys.argv[1], set(sys.argv[2].split()), set(sys.argv[3].split())
parsed = [m for m in soong.parseString(open(bp).read()) if isinstance(m, Module)]
packages = [m for m in parsed if m.name == "package"]
modules = [m for m in parsed if m.name != "package"]
names = {m.arguments["name"] for m in modules}
bad = []
licenses = [m.arguments for m in modules if m.name == "license"]
if len(licenses) != 1:
    bad.append(f"{len(licenses)} license modules; expected one")
else:
    lic = licenses[0]
    if lic.get("license_kinds") != ["SPDX-license-identifier-Apache-2.0"]:
        bad.append(f"the license module's kinds are {lic.get('license_kinds')}, not Apache-2.0")
    if lic.get("license_text") != ["LICENSE"] or not os.path.isfile("LICENSE"):
        bad.append("the license module's text is not the tree's LICENSE")
    if len(packages) != 1 or packages[0].arguments.get("default_applicable_licenses") != [lic["name"]]:
        bad.append("the package does not default to the license module")
    for m in modules:
        if m.name != "license" and m.arguments.get("licenses") != [lic["name"]]:
            bad.append(f"{m.arguments['name']} does not name the license module")
for m in modules:
    if m.name == "license":
        continue
    a, name = m.arguments, m.arguments["name"]
    for pattern in a.get("srcs", []):
        if not glob.glob(pattern):
            bad.append(f"{name}: no source matches {pattern}")
    for d in a.get("local_include_dirs", []) + a.get("export_include_dirs", []):
        if not os.path.isdir(d):
            bad.append(f"{name}: no include folder {d}")
    for lib in a.get("shared_libs", []):
        if lib not in names and lib not in platform:
            bad.append(f"{name}: unknown shared library {lib}")
    for lib in a.get("header_libs", []):
        if lib not in headers:
            bad.append(f"{name}: unknown header module {lib}")
    for gen in a.get("generated_headers", []) + a.get("export_generated_headers", []):
        if gen not in names:
            bad.append(f"{name}: no module {gen} makes its generated header")
    print(f"  {m.name} {name}: {len(a.get('srcs', []))} source patterns, "
          f"{len(a.get('shared_libs', []))} shared libraries")
need = {"libkalvor": "cc_library_shared", "kalvorctl": "cc_binary"}
for name, kind in need.items():
    if not any(m.name == kind and m.arguments["name"] == name for m in modules):
        bad.append(f"no {kind} {name}")
lib = next(m.arguments for m in modules if m.arguments["name"] == "libkalvor")
if lib.get("vendor") is not True:
    bad.append("libkalvor is not a vendor module")
if set(lib.get("shared_libs", [])) != platform:
    bad.append(f"libkalvor's shared libraries {sorted(lib.get('shared_libs', []))} are not the platform's {sorted(platform)}")
for line in bad:
    print("  " + line, file=sys.stderr)
sys.exit(1 if bad else 0)
PY

echo "== 3. mini-soong build of libkalvor against platform stubs"
mkdir -p "$work/tree" "$work/gen"
(cd "$src_dir" && tar cf - --exclude=./build --exclude=./.git .) | tar xf - -C "$work/tree"
# The generated headers, by the commands of the genrules (mini-soong has none).
gen_header() {
  local template=$1 out=$2 cmd
  cmd=$(grep -A3 "srcs: \[\"$template\"\]" "$bp" | sed -n 's/^ *cmd: "\(.*\)",$/\1/p' | head -n 1)
  [ -n "$cmd" ] || fail "found no genrule command for $template in Android.bp"
  cmd=${cmd//\$(in)/$template}
  cmd=${cmd//\$(out)/$work\/gen\/$out}
  (cd "$work/tree" && sh -c "$cmd")
}
gen_header cmake/kalvor_config.h.in kalvor_config.h
grep -q '^#define KALVOR_PATH_PREFIX ""$' "$work/gen/kalvor_config.h" || fail "the generated header has a path prefix"
gen_header cmake/kalvor_version.h.in kalvor_version.h
# The platform tree's version must be the CMake project's.
version=$(sed -n 's/^project(kalvor VERSION \([0-9.]*\) .*/\1/p' "$src_dir/CMakeLists.txt")
grep -q "^#define KALVOR_VERSION_STRING \"$version\"$" "$work/gen/kalvor_version.h" ||
  fail "Android.bp's version header does not say $version, the version of CMakeLists.txt"
IFS=. read -r major minor patch <<<"$version"
for part in "MAJOR $major" "MINOR $minor" "PATCH $patch"; do
  grep -q "^#define KALVOR_VERSION_${part% *} ${part#* }$" "$work/gen/kalvor_version.h" ||
    fail "Android.bp's version header has the wrong KALVOR_VERSION_${part% *}"
done
# mini-soong links Debian's real liblog (android-liblog-dev) for liblog;
# the other platform libraries are stubs.
liblog_dir=/usr/lib/$(cc -print-multiarch)/android
[ -f "$liblog_dir/liblog.so" ] || fail "Debian's android-liblog-dev is missing (./run setup installs it)"
for name in "${platform_libs[@]}"; do
  [ "$name" = liblog ] && continue
  cc -std=c11 -Wall -Wextra -Werror -shared -fPIC -DKALVOR_STUB_WITHOUT_ANDROID_LOG -o "$work/tree/$name.so" \
    "$src_dir/tests/device/platform_stub.c" -I"$src_dir/platform" -I"$src_dir/include"
done
(cd "$work/tree" && mini-soong Android.bp Makefile) 2>"$work/mini-soong.err" ||
  { cat "$work/mini-soong.err"; fail "mini-soong could not read Android.bp"; }
# Command-line CXXFLAGS replace the generated file's, whose -std=c++11
# would come last (mini-soong knows no cpp_std).
(cd "$work/tree" && LIBRARY_PATH="$work/tree" make libkalvor.so "CXXFLAGS=-std=c++20 -O2 -I$work/gen") \
  >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "mini-soong's build of libkalvor failed"; }
lib=$(readlink -f "$work/tree/libkalvor.so")
readelf -d "$lib" | grep -q 'SONAME.*libkalvor\.so\.' || fail "libkalvor has no versioned soname"
readelf -d "$lib" | grep -q 'NEEDED.*\[liblog\.so\.0\]' || fail "mini-soong's libkalvor does not need the real liblog"
nm -D --defined-only "$lib" | grep -q ' T kalvor_nl_decode_kalvor_event$' || fail "libkalvor does not export the decoder"
if nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(kalvor_|nl_seqno$|log_to_file$|logging_fd$|logging_mutex$|function_debug$|_init$|_fini$)' |
  grep -q .; then
  nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(kalvor_|nl_seqno|log_to_file|logging_fd|logging_mutex|function_debug|_init|_fini)' >&2
  fail "libkalvor exports more than its interface"
fi
cc -std=c11 -Wall -Wextra -Werror -o "$work/decode_block" "$here/decode_block.c" -I"$src_dir/include" -I"$work/gen" \
  -L"$work/tree" -lkalvor -Wl,-rpath-link,"$work/tree:$liblog_dir"
LD_BIND_NOW=1 LD_LIBRARY_PATH="$work/tree:$liblog_dir" "$work/decode_block" \
  0800001002000000080001100300000010000710726d6e65745f64617461300008000a10dc050000 >"$work/decoded" ||
  fail "the program linked with mini-soong's libkalvor did not run"
printf '%s\n' "event 2 mask 0x241" "link 3" "device rmnet_data0" "mtu 1500" | diff -u - "$work/decoded" ||
  fail "the program linked with mini-soong's libkalvor decoded the wrong fields"
echo "Android.bp check passed: bpfmt clean, modules complete and licensed, mini-soong's libkalvor decodes"
