# The daemon carries Qt Core, libcurl and ldns (DNS updates) but no library of the graphics stack, the window or the manual:
# neither among the libraries it names (readelf -d) nor among those loaded when it runs a check, which also
# loads OpenSSL by name.
#   cmake -DREADELF=<readelf> -DPROGRAM=<wanlogd> -DWORK=<folder> -P daemon_libraries.cmake
set(forbidden libQt6Gui libQt6Widgets libQt6OpenGL libQt6DBus libzip libxml2 libX11 libxcb libGL libEGL
    libOpenGL libGLX libfontconfig libfreetype libharfbuzz libpng libdbus)

function(check_names what names required)
  foreach(library IN LISTS required)
    if(NOT names MATCHES "(^|;)${library}\\.so")
      message(SEND_ERROR "${what}: ${library} missing in: ${names}")
    endif()
  endforeach()
  foreach(library IN LISTS forbidden)
    if(names MATCHES "(^|;)(${library}[.-][^;]*)")
      message(SEND_ERROR "${what}: ${CMAKE_MATCH_2}")
    endif()
  endforeach()
endfunction()

execute_process(COMMAND "${READELF}" -d "${PROGRAM}" RESULT_VARIABLE result OUTPUT_VARIABLE dynamic
                ERROR_VARIABLE dynamic)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf failed (${result}): ${dynamic}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
set(needed)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
  list(APPEND needed "${name}")
endforeach()
check_names("${PROGRAM} needs" "${needed}" "libQt6Core;libQt6Sql;libcurl;libldns")

# Run without a display, as a server runs it; the check reads the file and asks no endpoint.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/w.ini" "[Link]\nA=http://127.0.0.1:1/ip\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
          LD_DEBUG=files "${PROGRAM}" --check --config "${WORK}/w.ini"
  TIMEOUT 60 RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE trace)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --check failed (${result}):\n${output}\n${trace}")
endif()
string(REGEX MATCHALL "file=[^ ]+ +\\[0\\]; +(needed|dynamically loaded)" opened "${trace}")
set(loaded)
foreach(line IN LISTS opened)
  string(REGEX REPLACE "^file=([^ ]+) .*" "\\1" name "${line}")
  get_filename_component(name "${name}" NAME)
  list(APPEND loaded "${name}")
endforeach()
check_names("${PROGRAM} --check loaded" "${loaded}" "libQt6Core;libcurl;libssl;libcrypto")
file(REMOVE_RECURSE "${WORK}")
list(LENGTH needed needed_count)
list(LENGTH loaded loaded_count)
message(STATUS "${needed_count} libraries named, ${loaded_count} loaded by a check; none of: ${forbidden}")
