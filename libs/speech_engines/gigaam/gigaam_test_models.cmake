# Test fixtures of the GigaAM engine that other modules' tests use too.
#
# vellacor_gigaam_test_models(<dir> FOR <target> [SPEECH <fixture>])
#   Writes tiny GigaAM stand-in models (see tools/make_gigaam_test_models.py)
#   into <dir> inside the fixtures directory (VELLACOR_FIXTURES_DIR) at build
#   time. With SPEECH (a raw float fixture of the same directory, e.g. from
#   vellacor_speech_fixture) it also writes <dir>/speech_log_mel.f32, the
#   reference log-mel features of that fixture.
set(VELLACOR_GIGAAM_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/tools/make_gigaam_test_models.py"
    CACHE INTERNAL "Generator of tiny GigaAM models")

function(vellacor_gigaam_test_models dir)
  cmake_parse_arguments(M "" "FOR;SPEECH" "" ${ARGN})
  set(out "${VELLACOR_FIXTURES_DIR}/${dir}")
  set(files)
  foreach(name tokens frames echo flat empty_batch int_output wrong_inputs)
    list(APPEND files "${out}/${name}.onnx")
  endforeach()
  set(args)
  set(deps "${VELLACOR_GIGAAM_GENERATOR}")
  if(M_SPEECH)
    list(APPEND files "${out}/speech_log_mel.f32")
    list(APPEND args --speech "${VELLACOR_FIXTURES_DIR}/${M_SPEECH}" "${out}/speech_log_mel.f32")
    list(APPEND deps "${VELLACOR_FIXTURES_DIR}/${M_SPEECH}")
  endif()
  add_custom_command(OUTPUT ${files}
    COMMAND /usr/bin/python3 "${VELLACOR_GIGAAM_GENERATOR}" "${out}" ${args}
    DEPENDS ${deps}
    COMMENT "Generating tiny GigaAM models in ${dir}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "fixture_${dir}" name)
  add_custom_target(${name} DEPENDS ${files})
  add_dependencies(${M_FOR} ${name})
endfunction()
