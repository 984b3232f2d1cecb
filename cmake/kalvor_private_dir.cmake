# SPDX-License-Identifier: Apache-2.0
# A folder for the device paths when the build's own prefix is too long for a
# UNIX socket path. Its name is predictable, so another local user may have
# made it first: they would then hold the command socket (and could stand in
# for the daemon) and could point the log file at a file of theirs through a
# symlink, which rotation truncates. So the folder is used only when this user
# made it: created fresh with mode 0700, or, on a re-configure, a real
# directory (not a symlink) owned by this user with mode 0700. Anything else
# stops the configure.

# "type:owner:mode" of a path, not following a final symlink.
function(kalvor_path_info path out)
  execute_process(COMMAND stat -c "%F:%u:%a" -- "${path}"
    OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(info "")
  endif()
  set(${out} "${info}" PARENT_SCOPE)
endfunction()

function(kalvor_current_uid out)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT uid MATCHES "^[0-9]+$")
    message(FATAL_ERROR "Cannot tell this user's id (id -u); set KALVOR_PATH_PREFIX to a short folder of your own")
  endif()
  set(${out} "${uid}" PARENT_SCOPE)
endfunction()

# The folder that holds ours: an absolute path with no symlink on the way, a
# directory owned by this user or by root, that no other user may write to
# unless it is sticky (/tmp), so that nobody can move our folder away.
function(kalvor_check_base base uid)
  set(advice "set KALVOR_PATH_PREFIX to a short folder of your own")
  if(NOT IS_ABSOLUTE "${base}")
    message(FATAL_ERROR "${base} (the folder for this build's device paths) is not an absolute path; ${advice}")
  endif()
  get_filename_component(real "${base}" REALPATH)
  if(NOT real STREQUAL base)
    message(FATAL_ERROR "${base} (the folder for this build's device paths) has a symlink on the way (it is "
      "${real}); ${advice}")
  endif()
  kalvor_path_info("${base}" info)
  if(NOT info MATCHES "^directory:([0-9]+):([0-7]?)[0-7]([0-7])([0-7])$")
    message(FATAL_ERROR "${base} (the folder for this build's device paths) is not a directory; ${advice}")
  endif()
  set(owner "${CMAKE_MATCH_1}")
  set(special "${CMAKE_MATCH_2}")
  set(group "${CMAKE_MATCH_3}")
  set(other "${CMAKE_MATCH_4}")
  set(others_write FALSE)
  if(group MATCHES "[2367]" OR other MATCHES "[2367]")
    set(others_write TRUE)
  endif()
  set(sticky FALSE)
  if(special MATCHES "[1357]")
    set(sticky TRUE)
  endif()
  if(NOT (owner STREQUAL uid OR owner STREQUAL "0") OR (others_write AND NOT sticky))
    message(FATAL_ERROR "${base} (the folder for this build's device paths) belongs to user ${owner} or may be "
      "changed by other users (mode ${info}); ${advice}")
  endif()
endfunction()

# Makes `dir` (in `base`) the private folder of this build.
function(kalvor_private_dir base dir)
  kalvor_current_uid(uid)
  kalvor_check_base("${base}" "${uid}")
  # mkdir fails if anything is there already; the mode is set at creation,
  # so the folder is never open to others.
  execute_process(COMMAND mkdir -m 0700 -- "${dir}" RESULT_VARIABLE made ERROR_QUIET)
  kalvor_path_info("${dir}" info)
  if(NOT info STREQUAL "directory:${uid}:700")
    if(info STREQUAL "")
      set(found "cannot be created")
    else()
      set(found "is there already and was not made by this user for this build (type:owner:mode ${info}, want directory:${uid}:700)")
    endif()
    message(FATAL_ERROR "${dir}, the folder for this build's device paths (command socket and log file), ${found}. "
      "Another user may control it: remove it if it is yours, or set KALVOR_PATH_PREFIX to a short folder of your "
      "own.")
  endif()
  if(made EQUAL 0)
    message(STATUS "Made ${dir} (mode 0700) for the device paths")
  endif()
endfunction()
