# CMS links: library plugin_links
