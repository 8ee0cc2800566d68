# Plugin core: library plugin_core
