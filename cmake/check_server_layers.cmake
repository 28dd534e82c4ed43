# cmake -DSERVER_SRC=<server/src> "-DROOMS=app;http;...;stores" -P check_server_layers.cmake
#
# Fails when a file of server/src includes a header from a room that sits above
# its own in ROOMS (listed top first), or when a folder of server/src has no
# place in ROOMS. main.cc, beside the rooms, may include any of them.
if(NOT SERVER_SRC OR NOT ROOMS)
  message(FATAL_ERROR "usage: cmake -DSERVER_SRC=<dir> -DROOMS=<room;...> -P check_server_layers.cmake")
endif()

set(problems "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SERVER_SRC} ${SERVER_SRC}/*)
foreach(folder ${folders})
  if(IS_DIRECTORY ${SERVER_SRC}/${folder} AND NOT folder IN_LIST ROOMS)
    string(APPEND problems "  server/src/${folder}/ has no place in the order of rooms\n")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${SERVER_SRC} ${SERVER_SRC}/*.h ${SERVER_SRC}/*.cc)
foreach(source ${sources})
  if(NOT source MATCHES "^([^/]+)/")
    continue()
  endif()
  list(FIND ROOMS ${CMAKE_MATCH_1} own)
  if(own LESS 0)
    continue()  # reported above
  endif()
  file(STRINGS ${SERVER_SRC}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    if(NOT line MATCHES "\"(([^/\"]+)/[^\"]*)\"")
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    list(FIND ROOMS ${CMAKE_MATCH_2} other)
    if(other GREATER_EQUAL 0 AND other LESS own)
      string(APPEND problems "  server/src/${source} includes \"${target}\", from a room above its own\n")
    endif()
  endforeach()
endforeach()

if(problems)
  string(REPLACE ";" " > " order "${ROOMS}")
  message(FATAL_ERROR "server/src includes must point down the rooms (${order}):\n${problems}")
endif()
