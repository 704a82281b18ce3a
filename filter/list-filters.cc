/*
 * Makes both list filters around one shared function that ignores its arguments;
 * xfilter_is_list_filter() tells them by that function pointer, so a renamed filter is still
 * recognised and a same-named one is not.
 */
#include "filter/list-filters.h"

namespace {

int list_filter_func(XFilter *, XMessageData *, XFilterResult *) {
  return XF_CLEAN;
}

XFilter *list_filter_new(const char *name) {
  XFilter *filter = xfilter_new(XF_TEST, name);
  xfilter_set_test_filter_func(filter, list_filter_func);
  return filter;
}

}  // namespace

XFilter *xfilter_blacklist_filter_new(void) {
  return list_filter_new("blacklist");
}

XFilter *xfilter_whitelist_filter_new(void) {
  return list_filter_new("whitelist");
}

bool xfilter_is_list_filter(const XFilter *filter) {
  return filter != nullptr && filter->func == list_filter_func;
}
