# brelix_embed_text(<file> <symbol> <output.cpp>)
# Writes a source defining `extern "C" const char <symbol>[]`: the file's bytes
# and a final NUL, so that a script is compiled in exactly as it is written.
# The build is configured again when the file changes.
function(brelix_embed_text file symbol output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
  file(CONFIGURE OUTPUT ${output} CONTENT
"// Generated from ${shown}.
extern \"C\" const char ${symbol}[] = {${bytes} 0};
")
endfunction()
