// The web engine (WebKitGTK 4.1), loaded at its first use instead of linked:
// with its script runtime, media framework, speech synthesis and ICU it maps
// about twice what the rest of the program does, which the headless roles
// (the workflow worker, the self-updater) and every process that shows no
// page would carry for nothing. The program is compiled against the engine's headers and calls it
// only through this table, whose entries are typed from those headers.
#pragma once

#include <webkit2/webkit2.h>

// Every function the program calls, by its own name: the table and its
// loader are both made from this list, so they cannot disagree. The soup_
// and jsc_ entries live in the engine's HTTP library and script runtime,
// which the engine's library brings with it.
#define PLATFORM_WEBKIT_ENTRIES(ENTRY)                                                           \
  ENTRY(webkit_get_major_version)                                                                \
  ENTRY(webkit_get_minor_version)                                                                \
  ENTRY(webkit_get_micro_version)                                                                \
  ENTRY(webkit_web_view_get_type)                                                                \
  ENTRY(webkit_web_view_load_uri)                                                                \
  ENTRY(webkit_web_view_load_plain_text)                                                         \
  ENTRY(webkit_web_view_evaluate_javascript)                                                     \
  ENTRY(webkit_web_view_call_async_javascript_function)                                          \
  ENTRY(webkit_web_view_execute_editing_command)                                                 \
  ENTRY(webkit_web_view_get_settings)                                                            \
  ENTRY(webkit_web_view_get_inspector)                                                           \
  ENTRY(webkit_web_view_get_window_properties)                                                   \
  ENTRY(webkit_web_view_get_snapshot)                                                            \
  ENTRY(webkit_web_view_get_snapshot_finish)                                                     \
  ENTRY(webkit_web_view_get_title)                                                               \
  ENTRY(webkit_web_view_get_uri)                                                                 \
  ENTRY(webkit_web_view_get_zoom_level)                                                          \
  ENTRY(webkit_web_view_set_zoom_level)                                                          \
  ENTRY(webkit_web_inspector_show)                                                               \
  ENTRY(webkit_settings_get_enable_developer_extras)                                             \
  ENTRY(webkit_settings_set_enable_developer_extras)                                             \
  ENTRY(webkit_settings_get_user_agent)                                                          \
  ENTRY(webkit_settings_set_javascript_can_open_windows_automatically)                           \
  ENTRY(webkit_web_context_new_ephemeral)                                                        \
  ENTRY(webkit_web_context_new_with_website_data_manager)                                        \
  ENTRY(webkit_web_context_get_security_manager)                                                 \
  ENTRY(webkit_web_context_get_website_data_manager)                                             \
  ENTRY(webkit_web_context_register_uri_scheme)                                                  \
  ENTRY(webkit_web_context_set_preferred_languages)                                              \
  ENTRY(webkit_security_manager_register_uri_scheme_as_secure)                                   \
  ENTRY(webkit_security_manager_register_uri_scheme_as_cors_enabled)                             \
  ENTRY(webkit_website_data_manager_new)                                                         \
  ENTRY(webkit_website_data_manager_new_ephemeral)                                               \
  ENTRY(webkit_website_data_manager_set_network_proxy_settings)                                  \
  ENTRY(webkit_website_data_manager_fetch)                                                       \
  ENTRY(webkit_website_data_manager_fetch_finish)                                                \
  ENTRY(webkit_website_data_manager_remove)                                                      \
  ENTRY(webkit_website_data_get_name)                                                            \
  ENTRY(webkit_website_data_unref)                                                               \
  ENTRY(webkit_user_content_manager_new)                                                         \
  ENTRY(webkit_user_content_manager_add_script)                                                  \
  ENTRY(webkit_user_content_manager_add_style_sheet)                                             \
  ENTRY(webkit_user_content_manager_remove_all_scripts)                                          \
  ENTRY(webkit_user_content_manager_remove_all_style_sheets)                                     \
  ENTRY(webkit_user_content_manager_register_script_message_handler)                             \
  ENTRY(webkit_user_script_new)                                                                  \
  ENTRY(webkit_user_script_unref)                                                                \
  ENTRY(webkit_user_style_sheet_new)                                                             \
  ENTRY(webkit_user_style_sheet_unref)                                                           \
  ENTRY(webkit_uri_scheme_request_get_http_method)                                               \
  ENTRY(webkit_uri_scheme_request_get_uri)                                                       \
  ENTRY(webkit_uri_scheme_request_get_http_headers)                                              \
  ENTRY(webkit_uri_scheme_request_get_http_body)                                                 \
  ENTRY(webkit_uri_scheme_request_get_web_view)                                                  \
  ENTRY(webkit_uri_scheme_request_finish_error)                                                  \
  ENTRY(webkit_uri_scheme_request_finish_with_response)                                          \
  ENTRY(webkit_uri_scheme_response_new)                                                          \
  ENTRY(webkit_uri_scheme_response_set_status)                                                   \
  ENTRY(webkit_uri_scheme_response_set_content_type)                                             \
  ENTRY(webkit_uri_scheme_response_set_http_headers)                                             \
  ENTRY(webkit_uri_request_get_uri)                                                              \
  ENTRY(webkit_navigation_action_get_request)                                                    \
  ENTRY(webkit_window_properties_get_geometry)                                                   \
  ENTRY(webkit_script_dialog_get_dialog_type)                                                    \
  ENTRY(webkit_script_dialog_get_message)                                                        \
  ENTRY(webkit_script_dialog_confirm_set_confirmed)                                              \
  ENTRY(webkit_authentication_request_get_host)                                                  \
  ENTRY(webkit_authentication_request_is_for_proxy)                                              \
  ENTRY(webkit_authentication_request_authenticate)                                              \
  ENTRY(webkit_authentication_request_cancel)                                                    \
  ENTRY(webkit_credential_new)                                                                   \
  ENTRY(webkit_credential_free)                                                                  \
  ENTRY(webkit_javascript_result_get_js_value)                                                   \
  ENTRY(jsc_value_to_json)                                                                       \
  ENTRY(soup_message_headers_new)                                                                \
  ENTRY(soup_message_headers_append)                                                             \
  ENTRY(soup_message_headers_get_one)

// Qualified names: the member of the same name must not change what the
// declaration's own name means.
#define PLATFORM_WEBKIT_MEMBER(name) decltype(&::name) name;
struct PlatformWebKit {
  PLATFORM_WEBKIT_ENTRIES(PLATFORM_WEBKIT_MEMBER)
};
#undef PLATFORM_WEBKIT_MEMBER

// Loads the library (libwebkit2gtk-4.1.so.0) and fills the table, once per
// process, whichever thread asks first; later calls answer the first one's
// outcome. False when the library or one of the entries is missing, with the
// reason in PlatformWebKit_GetError. Test builds load the library that
// KVT_TEST_WEBKIT_LIBRARY names instead.
bool PlatformWebKit_Load();
// The table once a load succeeded, else NULL; never loads the library (a
// process that has not loaded it has no view to ask about).
const PlatformWebKit *PlatformWebKit_Get();
// Why the load failed: the loader's text, which names the library and, for
// an entry, its name. Empty before a load and after one that succeeded.
const char *PlatformWebKit_GetError();

// The engine's checked casts and type tests call its type function
// directly; these call it through the table.
inline bool PlatformWebKit_IsWebView(const PlatformWebKit &webkit, gpointer object) {
  return G_TYPE_CHECK_INSTANCE_TYPE(object, webkit.webkit_web_view_get_type());
}
inline WebKitWebView *PlatformWebKit_AsWebView(const PlatformWebKit &webkit, gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, webkit.webkit_web_view_get_type(), WebKitWebView);
}
