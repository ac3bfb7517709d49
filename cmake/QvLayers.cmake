# The layers of qv_ata and the check that its libraries link downward only.
#
# Layers, lowest first. A library links only libraries of its own layer or of
# a layer below; together the links form no cycle. Where a lower layer calls
# a higher one, it calls a hook that main (or the higher layer at its start)
# sets.
#   core          threads, log, timers, event bus, system events
#   config-parts  what the configuration records use: payload types, the
#                 SIP transport names, SRTP (session counter and packet path),
#                 dial plans
#   config        ConfigManager, SIPAccount, RegionalSetting, the main loop's steps
#   net           DNS, STUN, network monitor, D-Bus, scrambler; SDP
#   dev           the voice device
#   sip           the SIP stack, and the call and signalling events it posts
#   sip-users     what runs on the SIP stack's message channels and next
#                 hops: the RTP object, the RADIUS client
#   control       signalling control, call control
#   main          the program
set(QV_ATA_LAYERS core config-parts config net dev sip sip-users control main)

# qv_ata_library(<name> <layer> [sources...])
# A static library of the current folder (an interface library when it has
# no sources). Its own folder is its only include folder, so a header of a
# higher layer cannot be reached from it.
function(qv_ata_library name layer)
  list(FIND QV_ATA_LAYERS ${layer} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "qv_ata library ${name}: unknown layer '${layer}' (layers: ${QV_ATA_LAYERS})")
  endif()
  if(ARGN)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_property(TARGET ${name} PROPERTY QV_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY QV_ATA_LIBRARIES ${name})
endfunction()

# The qv_ata libraries a target links directly (generator expressions that
# CMake adds for static libraries, $<LINK_ONLY:x>, are looked through).
function(_qv_direct_links target out)
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l ${target} LINK_LIBRARIES)
    if(l)
      list(APPEND links ${l})
    endif()
  endif()
  get_target_property(l ${target} INTERFACE_LINK_LIBRARIES)
  if(l)
    list(APPEND links ${l})
  endif()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# Fails the configure step when a qv_ata library links a library of a higher
# layer, when the links between them form a cycle, when one is linked as a
# rescan group, or when a library reaches into another folder of qv_ata/src
# (an include folder, or an #include "../...").
function(qv_check_layers)
  get_property(libs GLOBAL PROPERTY QV_ATA_LIBRARIES)
  set(errors)
  if(QV_ATA_SOURCE_ROOT)
    set(src_root ${QV_ATA_SOURCE_ROOT})
  else()
    set(src_root ${CMAKE_SOURCE_DIR}/qv_ata/src)
  endif()
  foreach(lib ${libs})
    get_target_property(layer ${lib} QV_LAYER)
    list(FIND QV_ATA_LAYERS ${layer} rank)
    _qv_direct_links(${lib} links)
    list(REMOVE_DUPLICATES links)
    set(edges_${lib})
    foreach(link ${links})
      if(link MATCHES "LINK_GROUP")
        list(APPEND errors "${lib} links a group (${link}); link each library once, downward")
        continue()
      endif()
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${link}")
      list(FIND libs "${dep}" known)
      if(known EQUAL -1 OR dep STREQUAL lib)
        continue()
      endif()
      get_target_property(dep_layer ${dep} QV_LAYER)
      list(FIND QV_ATA_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        list(APPEND errors "upward link: ${lib} (layer ${layer}) links ${dep} (layer ${dep_layer})")
      endif()
      list(APPEND edges_${lib} ${dep})
    endforeach()
    list(REMOVE_DUPLICATES edges_${lib})

    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(type ${lib} TYPE)
    set(include_dirs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(d ${lib} INCLUDE_DIRECTORIES)
      if(d)
        list(APPEND include_dirs ${d})
      endif()
      get_target_property(sources ${lib} SOURCES)
      foreach(s ${sources})
        get_filename_component(path ${s} ABSOLUTE BASE_DIR ${dir})
        file(STRINGS ${path} up REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
        if(up)
          list(APPEND errors "${lib}: ${s} includes a header of another folder: ${up}")
        endif()
      endforeach()
    endif()
    get_target_property(d ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    if(d)
      list(APPEND include_dirs ${d})
    endif()
    foreach(inc ${include_dirs})
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" inc "${inc}")
      file(RELATIVE_PATH rel ${src_root} ${inc})
      if(NOT rel MATCHES "^\\.\\." AND NOT inc STREQUAL dir)
        list(APPEND errors "${lib} (folder ${dir}) uses the include folder ${inc} of another library")
      endif()
    endforeach()
  endforeach()

  # Cycles: take away, again and again, the libraries that link no library
  # still left and those that no library still left links; whatever remains
  # lies on a cycle.
  set(left ${libs})
  set(progress TRUE)
  while(progress)
    set(progress FALSE)
    foreach(lib ${left})
      set(out FALSE)
      foreach(dep ${edges_${lib}})
        list(FIND left ${dep} i)
        if(NOT i EQUAL -1)
          set(out TRUE)
        endif()
      endforeach()
      set(in FALSE)
      foreach(other ${left})
        list(FIND edges_${other} ${lib} i)
        if(NOT i EQUAL -1)
          set(in TRUE)
        endif()
      endforeach()
      if(NOT out OR NOT in)
        list(REMOVE_ITEM left ${lib})
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  if(left)
    set(cycle)
    foreach(lib ${left})
      set(deps)
      foreach(dep ${edges_${lib}})
        list(FIND left ${dep} i)
        if(NOT i EQUAL -1)
          list(APPEND deps ${dep})
        endif()
      endforeach()
      list(JOIN deps " " deps)
      list(APPEND cycle "${lib} -> ${deps}")
    endforeach()
    list(JOIN cycle ", " cycle)
    list(APPEND errors "link cycle: ${cycle}")
  endif()

  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "qv_ata's layers (cmake/QvLayers.cmake):\n  ${text}")
  endif()
  list(LENGTH libs n)
  message(STATUS "qv_ata layers: ${n} libraries link downward only, no cycle")
endfunction()
