# zelvor_embed_images(<target> <namespace> <files>...)
# Turns each file into a byte array compiled into <target>, reached through the generated header
# "<namespace>.h" (on the target's include path): for "background_tile.png" the header declares
#   namespace <namespace> { extern const unsigned char background_tile_png[]; extern const int background_tile_pngSize; }
# The arrays are regenerated when a file changes.
set(ZELVOR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake CACHE INTERNAL "")

function(zelvor_embed_images target namespace)
  set(_files ${ARGN})
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_${namespace})
  set(_cpp ${_dir}/${namespace}.cpp)
  set(_h ${_dir}/${namespace}.h)
  string(REPLACE ";" "|" _list "${_files}")
  add_custom_command(
    OUTPUT ${_cpp} ${_h}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${_cpp} -DOUT_H=${_h} -DNAMESPACE=${namespace}
            "-DFILES=${_list}" -P ${ZELVOR_EMBED_SCRIPT}
    DEPENDS ${_files} ${ZELVOR_EMBED_SCRIPT}
    COMMENT "Embedding ${namespace}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_cpp} ${_h})
  target_include_directories(${target} PUBLIC ${_dir})
endfunction()
