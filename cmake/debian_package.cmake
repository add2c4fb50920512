# Run by CPack once the files to package are staged (CPACK_PRE_BUILD_SCRIPTS),
# for every generator; only a Debian package is changed. It gets what Debian
# policy asks of a native package that cmake --install does not provide:
# usr/share/doc/<package>/copyright in the machine-readable format, in place
# of the plain license; changelog.gz in Debian's changelog format, made from
# CHANGELOG.md so that the project keeps one changelog; and manual pages
# compressed with gzip -9n.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docDir "${root}/${CPACK_VELLODAR_DOCDIR}")
find_program(gzipProgram gzip REQUIRED)
find_program(dateProgram date REQUIRED)

# Policy wants documentation files rw-r--r-- whatever the builder's umask.
function(writeDocument path content)
  file(WRITE "${path}" "${content}")
  file(CHMOD "${path}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(compress path)
  execute_process(COMMAND "${gzipProgram}" -9nf "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${path}")
  endif()
endfunction()

# The license's own text, less its title and copyright line, becomes the
# License field, each line indented by one space and empty lines written as
# " ." as the format requires.
file(READ "${CPACK_RESOURCE_FILE_LICENSE}" license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.+[^\n])\n*$")
  message(FATAL_ERROR "${CPACK_RESOURCE_FILE_LICENSE} has no \"Copyright (c)\" line followed by the license")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" licenseText "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " licenseText "${licenseText}")
writeDocument("${docDir}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: ${holders}
Comment: The MIT license; the format's name for this text is Expat.
License: Expat
 ${licenseText}
")
file(REMOVE "${docDir}/LICENSE")

# Each "## VERSION - YYYY-MM-DD" section becomes one entry, signed by the
# package's maintainer at midnight UTC of its date; "- " items become "  * "
# items and their continuation lines keep their place under the text.
file(READ "${CPACK_VELLODAR_CHANGELOG}" markdown)
string(FIND "${markdown}" "\n## " start)
if(start EQUAL -1)
  message(FATAL_ERROR "${CPACK_VELLODAR_CHANGELOG} has no \"## VERSION - DATE\" section")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${markdown}" ${start} -1 rest)
set(debianChangelog "")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n## " next)
  if(next EQUAL -1)
    set(section "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${next} section)
    math(EXPR next "${next} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  if(NOT section MATCHES "^## ([^ \n]+) - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\n+(- .+[^\n])\n*$")
    string(REGEX MATCH "^[^\n]*" heading "${section}")
    message(FATAL_ERROR "${CPACK_VELLODAR_CHANGELOG}: \"${heading}\" is not \"## VERSION - YYYY-MM-DD\" followed by \"- \" items")
  endif()
  set(version "${CMAKE_MATCH_1}")
  set(day "${CMAKE_MATCH_2}")
  set(changes "\n${CMAKE_MATCH_3}")
  if(debianChangelog STREQUAL "" AND NOT version STREQUAL CPACK_PACKAGE_VERSION)
    message(FATAL_ERROR "${CPACK_VELLODAR_CHANGELOG} begins with ${version}, not with the package's version ${CPACK_PACKAGE_VERSION}")
  endif()
  execute_process(COMMAND "${dateProgram}" -u -R -d "${day}"
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CPACK_VELLODAR_CHANGELOG}: ${day} is not a date")
  endif()
  string(REPLACE "\n  " "\n    " changes "${changes}")
  string(REPLACE "\n- " "\n  * " changes "${changes}")
  string(APPEND debianChangelog "\
${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium
${changes}

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}

")
endwhile()
string(REGEX REPLACE "\n\n$" "\n" debianChangelog "${debianChangelog}")
writeDocument("${docDir}/changelog" "${debianChangelog}")
compress("${docDir}/changelog")

file(GLOB_RECURSE manualPages LIST_DIRECTORIES false "${root}/${CPACK_VELLODAR_MANDIR}/*")
foreach(page IN LISTS manualPages)
  if(NOT page MATCHES "\\.gz$")
    compress("${page}")
  endif()
endforeach()
