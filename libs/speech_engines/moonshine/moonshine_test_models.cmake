# Test fixtures of the Moonshine engine that other modules' tests use too.
#
# vellacor_moonshine_test_models(<dir> FOR <target>)
#   Writes tiny Moonshine model directories (see
#   tools/make_moonshine_test_models.py) under <dir> inside the fixtures
#   directory (VELLACOR_FIXTURES_DIR) at build time.
set(VELLACOR_MOONSHINE_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/tools/make_moonshine_test_models.py"
    CACHE INTERNAL "Generator of tiny Moonshine models")

function(vellacor_moonshine_test_models dir)
  cmake_parse_arguments(M "" "FOR" "" ${ARGN})
  set(out "${VELLACOR_FIXTURES_DIR}/${dir}")
  set(files)
  foreach(name script endless no_hidden no_logits int_cache empty_row flat)
    foreach(file encoder_model.onnx decoder_model_merged.onnx tokenizer.json)
      list(APPEND files "${out}/${name}/${file}")
    endforeach()
  endforeach()
  add_custom_command(OUTPUT ${files}
    COMMAND /usr/bin/python3 "${VELLACOR_MOONSHINE_GENERATOR}" "${out}"
    DEPENDS "${VELLACOR_MOONSHINE_GENERATOR}"
    COMMENT "Generating tiny Moonshine models in ${dir}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "fixture_${dir}" name)
  add_custom_target(${name} DEPENDS ${files})
  add_dependencies(${M_FOR} ${name})
endfunction()
