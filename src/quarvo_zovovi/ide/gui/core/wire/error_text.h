// The library's words for what went wrong on a connection.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace quarvo_zovovi::ide::gui::detail {

// The description of a failure. OpenSSL's codes get OpenSSL's own text, which names the
// library and the reason ("error:0A00010B:SSL routines::wrong version number").
std::string describe(const boost::system::error_code& ec);

// The text of a send error on a connection that has closed.
const std::string& closed_description();

}  // namespace quarvo_zovovi::ide::gui::detail
