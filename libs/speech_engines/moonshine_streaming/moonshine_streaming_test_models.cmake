# Test fixtures of the streaming Moonshine engine that other modules' tests
# use too.
#
# vellacor_moonshine_streaming_test_models(<dir> FOR <target>)
#   Writes a tiny streaming model directory <dir>/stream and broken
#   replacement graphs in <dir>/extras (see
#   tools/make_moonshine_streaming_test_models.py) inside the fixtures
#   directory (VELLACOR_FIXTURES_DIR) at build time.
set(VELLACOR_MOONSHINE_STREAMING_GENERATOR
    "${CMAKE_CURRENT_LIST_DIR}/tools/make_moonshine_streaming_test_models.py"
    CACHE INTERNAL "Generator of tiny streaming Moonshine models")

function(vellacor_moonshine_streaming_test_models dir)
  cmake_parse_arguments(M "" "FOR" "" ${ARGN})
  set(out "${VELLACOR_FIXTURES_DIR}/${dir}")
  set(files)
  foreach(file frontend.onnx encoder.onnx adapter.onnx cross_kv.onnx decoder_kv.onnx streaming_config.json
          tokenizer.bin)
    list(APPEND files "${out}/stream/${file}")
  endforeach()
  list(APPEND files "${out}/extras/cross_kv_4d.onnx" "${out}/extras/encoder_short.onnx")
  add_custom_command(OUTPUT ${files}
    COMMAND /usr/bin/python3 "${VELLACOR_MOONSHINE_STREAMING_GENERATOR}" "${out}"
    DEPENDS "${VELLACOR_MOONSHINE_STREAMING_GENERATOR}"
    COMMENT "Generating a tiny streaming Moonshine model in ${dir}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "fixture_${dir}" name)
  add_custom_target(${name} DEPENDS ${files})
  add_dependencies(${M_FOR} ${name})
endfunction()
