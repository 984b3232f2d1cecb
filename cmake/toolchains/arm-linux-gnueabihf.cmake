# SPDX-License-Identifier: Apache-2.0
# Cross build for armhf with Debian's cross compiler (arm-linux-gnueabihf-g++). Libraries of that
# architecture come from Debian's multiarch packages (/usr/lib/arm-linux-gnueabihf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes that an ABI detail changed in GCC 7.1; nothing here links code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
