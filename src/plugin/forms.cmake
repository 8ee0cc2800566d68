# Settings forms: library plugin_forms (control descriptors, rule and option
# records, the form-label table, the shared controls, and the form of each
# plugin).
add_library(plugin_forms
  ${CMAKE_CURRENT_LIST_DIR}/form_descriptor.cc
  ${CMAKE_CURRENT_LIST_DIR}/form_controls.cc
  ${CMAKE_CURRENT_LIST_DIR}/manitou/manitou_form.cc
  ${CMAKE_CURRENT_LIST_DIR}/pomerin/pomerin_form.cc
  ${CMAKE_CURRENT_LIST_DIR}/tavisk/tavisk_form.cc
)
target_include_directories(plugin_forms PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(plugin_forms PUBLIC types common platform)

# Every plugin's protocol part builds its form through these builders.
if(TARGET plugin_core)
  target_link_libraries(plugin_core PUBLIC plugin_forms)
endif()
