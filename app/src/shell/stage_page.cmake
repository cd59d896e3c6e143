# Lays out the page folder that the asset packer compiles in: the files of ui/page/, the pictures
# rendered from their SVG drawings in ui/art/, and the Inter weights from Debian's fonts-inter as
# WOFF2 with the typeface's licence beside them; and the window icon as <folder>.icon.png.
#
#   cmake -DSOURCE=<repo> -DOUT=<folder> -P stage_page.cmake

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/fonts)
file(COPY ${SOURCE}/ui/page/ DESTINATION ${OUT})

find_program(RSVG rsvg-convert REQUIRED)
find_program(WOFF2 woff2_compress REQUIRED)

# name width height
set(pictures "logo 941 1121" "hero 1568 1003" "sidebar 1448 1086" "app-icon 1086 1086")
foreach(picture IN LISTS pictures)
  separate_arguments(p UNIX_COMMAND "${picture}")
  list(GET p 0 name)
  list(GET p 1 width)
  list(GET p 2 height)
  execute_process(
    COMMAND ${RSVG} --width ${width} --height ${height} --output ${OUT}/${name}.png ${SOURCE}/ui/art/${name}.svg
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot render ui/art/${name}.svg")
  endif()
endforeach()

# The window icon at the size the window asks for, beside the page folder (not one of its files):
# the program reads it at start without decoding the large picture.
execute_process(
  COMMAND ${RSVG} --width 32 --height 32 --output ${OUT}.icon.png ${SOURCE}/ui/art/app-icon.svg
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot render the window icon from ui/art/app-icon.svg")
endif()

set(font_dir /usr/share/fonts/opentype/inter)
set(weights "400 Regular" "600 SemiBold" "700 Bold" "800 ExtraBold")
foreach(weight IN LISTS weights)
  separate_arguments(w UNIX_COMMAND "${weight}")
  list(GET w 0 number)
  list(GET w 1 style)
  if(NOT EXISTS ${font_dir}/Inter-${style}.otf)
    message(FATAL_ERROR "missing ${font_dir}/Inter-${style}.otf (scripts/setup installs fonts-inter)")
  endif()
  # woff2_compress writes beside its input, so it works on a copy named as the asset.
  configure_file(${font_dir}/Inter-${style}.otf ${OUT}/fonts/inter-${number}.otf COPYONLY)
  execute_process(COMMAND ${WOFF2} ${OUT}/fonts/inter-${number}.otf RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE ${OUT}/fonts/inter-${number}.otf)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${OUT}/fonts/inter-${number}.woff2)
    message(FATAL_ERROR "woff2_compress failed on Inter-${style}.otf")
  endif()
endforeach()
configure_file(/usr/share/doc/fonts-inter/copyright ${OUT}/fonts/LICENSE-inter.txt COPYONLY)
