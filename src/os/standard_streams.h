#pragma once

namespace png2jpg {

/// Opens each of standard input, output and error that the launch left
/// closed (some launchers and daemons start programs so) on the null
/// device. Called first, before anything else is opened: otherwise the
/// system would give a folder or a file the closed one's number, and the
/// listing or a message would be written into the user's file. Where the
/// null device cannot be opened, the root folder takes the place, read
/// only, so that a write there fails rather than landing in a file. Where
/// the system never hands a standard stream's place to a file opened later
/// (Windows), it does nothing.
void OpenStandardStreams() noexcept;

}  // namespace png2jpg
