# SPDX-License-Identifier: Apache-2.0
# Cross build for arm64 with Debian's cross compiler (aarch64-linux-gnu-g++). Libraries of that
# architecture come from Debian's multiarch packages (/usr/lib/aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# GCC notes that an ABI detail changed in GCC 7.1; nothing here links code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
