# Test fixtures of the Parakeet engine that other modules' tests use too.
#
# vellacor_parakeet_test_models(<dir> FOR <target>)
#   Writes tiny Parakeet stand-in model directories (see
#   tools/make_parakeet_test_models.py) under <dir> inside the fixtures
#   directory (VELLACOR_FIXTURES_DIR) at build time.
set(VELLACOR_PARAKEET_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/tools/make_parakeet_test_models.py"
    CACHE INTERNAL "Generator of tiny Parakeet models")

function(vellacor_parakeet_test_models dir)
  cmake_parse_arguments(M "" "FOR" "" ${ARGN})
  set(out "${VELLACOR_FIXTURES_DIR}/${dir}")
  add_custom_command(OUTPUT "${out}/stamp"
    COMMAND /usr/bin/python3 "${VELLACOR_PARAKEET_GENERATOR}" "${out}"
    DEPENDS "${VELLACOR_PARAKEET_GENERATOR}"
    COMMENT "Generating tiny Parakeet models in ${dir}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "fixture_${dir}" name)
  add_custom_target(${name} DEPENDS "${out}/stamp")
  add_dependencies(${M_FOR} ${name})
endfunction()
