# vellacor_embed_pages(<target> DIRECTORY <dir> NAME <name> [DEPENDS <files or targets>...])
#
# Packs every file below <dir> (a built pages directory) into a generated
# source of <target>: brotli streams, perfect-hash indexes and script hashes.
# The target then offers `vellacor::pages::<name>()` from "pages/<name>.hpp",
# an EmbeddedPageStore over those pages. When <dir> is produced by another
# build step, name that step's output or target in DEPENDS so the pages are
# packed again after it ran.
function(vellacor_embed_pages target)
  cmake_parse_arguments(E "" "DIRECTORY;NAME" "DEPENDS" ${ARGN})
  if(NOT E_DIRECTORY OR NOT E_NAME)
    message(FATAL_ERROR "vellacor_embed_pages: DIRECTORY and NAME are required")
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated_pages/${target}")
  set(cpp "${out_dir}/${E_NAME}.cpp")
  set(hpp "${out_dir}/pages/${E_NAME}.hpp")
  # A directory another step produces is packed whenever that step ran; only
  # a checked-in directory is watched file by file.
  set(files "")
  if(NOT E_DEPENDS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_DIRECTORY}/*")
  endif()
  add_custom_command(
    OUTPUT "${cpp}" "${hpp}"
    COMMAND vellacor_page_pack --dir "${E_DIRECTORY}" --name "${E_NAME}" --cpp "${cpp}" --hpp "${hpp}"
    DEPENDS vellacor_page_pack ${files} ${E_DEPENDS}
    COMMENT "Packing the pages of ${E_DIRECTORY}"
    VERBATIM)
  target_sources(${target} PRIVATE "${cpp}" "${hpp}")
  target_include_directories(${target} PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC vellacor_desktop_pages)
endfunction()
