# Test fixtures of the SenseVoice engine that other modules' tests use too.
#
# vellacor_sensevoice_test_models(<dir> FOR <target>)
#   Writes tiny SenseVoice stand-in models, their token tables and a feature
#   reference (see tools/make_sensevoice_test_models.py) into <dir> inside the
#   fixtures directory (VELLACOR_FIXTURES_DIR) at build time.
set(VELLACOR_SENSEVOICE_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/tools/make_sensevoice_test_models.py"
    CACHE INTERNAL "Generator of tiny SenseVoice models")

function(vellacor_sensevoice_test_models dir)
  cmake_parse_arguments(M "" "FOR" "" ${ARGN})
  set(out "${VELLACOR_FIXTURES_DIR}/${dir}")
  set(files "${out}/tokens.txt" "${out}/nano_tokens.txt" "${out}/fbank_input.f32" "${out}/fbank_reference.f32")
  foreach(name normal no_cmvn partial_lang short_cmvn zero_shift no_vocab spaced_lfr double_comma bad_blank
               big_shift flat short_logits batch2 int_output nano few_inputs)
    list(APPEND files "${out}/${name}.onnx")
  endforeach()
  add_custom_command(OUTPUT ${files}
    COMMAND /usr/bin/python3 "${VELLACOR_SENSEVOICE_GENERATOR}" "${out}"
    DEPENDS "${VELLACOR_SENSEVOICE_GENERATOR}"
    COMMENT "Generating tiny SenseVoice models in ${dir}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "fixture_${dir}" name)
  add_custom_target(${name} DEPENDS ${files})
  add_dependencies(${M_FOR} ${name})
endfunction()
