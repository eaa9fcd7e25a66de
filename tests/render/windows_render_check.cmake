# Runs the Windows renderer under wine64 with the stand-in ffmpeg, into a directory and a file
# name that need quoting on a Windows command line, and checks what arrived and what is left.
# -D: WINE_RUN, RENDER, FAKE, WORK (a Unix directory).
file(REMOVE_RECURSE "${WORK}")
set(dir "${WORK}/a dir")
file(MAKE_DIRECTORY "${dir}")
execute_process(
  COMMAND "${WINE_RUN}" "${RENDER}" --size 10x6 --frames 3 --ffmpeg "Z:${FAKE}" -o "Z:${dir}/say hi & bye (1).mp4"
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "renderer failed (${status}): ${err}")
endif()
file(GLOB left RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
if(NOT left STREQUAL "say hi & bye (1).mp4")
  message(FATAL_ERROR "expected only the finished output, found: ${left}")
endif()
file(STRINGS "${dir}/say hi & bye (1).mp4" lines)
list(GET lines 0 received)
if(NOT received EQUAL 540) # 3 frames of 10 x 6 RGB
  message(FATAL_ERROR "the stand-in received ${received} bytes, not 540")
endif()
list(FIND lines "10x6" size_at)
list(GET lines -1 output_arg)
if(size_at LESS 0 OR NOT output_arg MATCHES "^file:.*say hi & bye \\(1\\)\\.part-.*\\.mp4$")
  message(FATAL_ERROR "unexpected arguments: ${lines}")
endif()

# A stand-in that fails: the renderer reports it and leaves nothing.
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}")
execute_process(
  COMMAND "${WINE_RUN}" "${RENDER}" --size 10x6 --frames 3 --ffmpeg "Z:${FAKE}" -o "Z:${dir}/fail.gif"
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 6 OR NOT err MATCHES "exit status 3\\): fake ffmpeg: told to fail")
  message(FATAL_ERROR "expected status 6 and the stand-in's message, got ${status}: ${err}")
endif()
file(GLOB left "${dir}/*" "${dir}/.*")
if(left)
  message(FATAL_ERROR "left behind: ${left}")
endif()

# Inputs the stand-in decodes: standard input reaches it on its own standard input (50 bytes:
# 5 frames), and a sequence's pattern as image2 at a frame rate (4 frames); the stand-in
# encoder counts the RGB bytes of the frames that came through (12 a frame).
file(WRITE "${WORK}/stdin.bin" "0123456789012345678901234567890123456789012345678\n")
file(MAKE_DIRECTORY "${WORK}/seq")
foreach(input IN ITEMS "-" "Z:${WORK}/seq/%04d.png")
  if(input STREQUAL "-")
    set(expected 60)
  else()
    set(expected 48)
  endif()
  file(REMOVE "${WORK}/in.mp4")
  execute_process(
    COMMAND "${WINE_RUN}" "${RENDER}" "${input}" --ffmpeg "Z:${FAKE}" -o "Z:${WORK}/in.mp4"
    INPUT_FILE "${WORK}/stdin.bin" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "input ${input}: renderer failed (${status}): ${err}")
  endif()
  file(STRINGS "${WORK}/in.mp4" lines)
  list(GET lines 0 received)
  if(NOT received EQUAL expected)
    message(FATAL_ERROR "input ${input}: the stand-in received ${received} bytes, not ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
