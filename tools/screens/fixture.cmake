# The services the screens run on in the screenshot tool and in the screen tests (included from
# both places; the first include defines the library).
if(NOT TARGET orisona_screen_fixture)
  add_library(orisona_screen_fixture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/screenfixture.cpp ${CMAKE_CURRENT_LIST_DIR}/screenfixture.h)
  set_target_properties(orisona_screen_fixture PROPERTIES AUTOMOC ON)
  target_include_directories(orisona_screen_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(orisona_screen_fixture PRIVATE ${ORISONA_WARNINGS})
  target_link_libraries(orisona_screen_fixture PUBLIC orisona_ui Qt6::Network)
endif()
