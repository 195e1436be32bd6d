# Test fixtures of the Whisper engine that other modules' tests use too.
#
# vellacor_tiny_whisper_model(<file> FOR <target> ARGS <generator arguments...>)
#   Writes <file> into the fixtures directory (VELLACOR_FIXTURES_DIR) at build
#   time: a tiny ggml Whisper model that transcribes any audio into the text
#   given by ARGS (see tools/make_tiny_whisper_model.py, for example
#   ARGS --text "Hello world." --end 2.0 --language de). <target> (a test
#   program) is built after it. Each file name may be declared once.
#
# vellacor_speech_fixture(<file> FOR <target> TEXT <text> [VOICE <voice>])
#   Writes <file>: the text spoken by espeak-ng as raw 32-bit float samples,
#   16 kHz mono, native byte order.
set(VELLACOR_TINY_WHISPER_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/tools/make_tiny_whisper_model.py"
    CACHE INTERNAL "Generator of tiny Whisper models")

function(_vellacor_fixture_target file for)
  string(MAKE_C_IDENTIFIER "fixture_${file}" name)
  add_custom_target(${name} DEPENDS "${VELLACOR_FIXTURES_DIR}/${file}")
  add_dependencies(${for} ${name})
endfunction()

function(vellacor_tiny_whisper_model file)
  cmake_parse_arguments(M "" "FOR" "ARGS" ${ARGN})
  set(out "${VELLACOR_FIXTURES_DIR}/${file}")
  add_custom_command(OUTPUT "${out}"
    COMMAND /usr/bin/python3 "${VELLACOR_TINY_WHISPER_GENERATOR}" "${out}" ${M_ARGS}
    DEPENDS "${VELLACOR_TINY_WHISPER_GENERATOR}"
    COMMENT "Generating tiny Whisper model ${file}"
    VERBATIM)
  _vellacor_fixture_target("${file}" "${M_FOR}")
endfunction()

function(vellacor_speech_fixture file)
  cmake_parse_arguments(M "" "FOR;TEXT;VOICE" "" ${ARGN})
  if(NOT M_VOICE)
    set(M_VOICE en)
  endif()
  set(out "${VELLACOR_FIXTURES_DIR}/${file}")
  add_custom_command(OUTPUT "${out}"
    COMMAND espeak-ng -v "${M_VOICE}" -w "${out}.wav" "${M_TEXT}"
    COMMAND sox "${out}.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "${out}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${out}.wav"
    COMMENT "Speaking ${file}"
    VERBATIM)
  _vellacor_fixture_target("${file}" "${M_FOR}")
endfunction()
