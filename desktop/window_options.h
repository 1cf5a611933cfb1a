#pragma once
// The plain types of the webview host that its users fill in: a window to build and a file
// chooser's filters. No GTK here, so the host side and its tests may use them as they are.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vld::desktop {

struct WindowOptions {
    std::string label;
    std::string page;  // path below the scheme's root, e.g. "renderer/newdownload.html"
    std::string title;
    int width = 800;  // inner size in logical pixels
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool minimizable = true;  // dialogs have neither minimise nor maximise
    bool maximizable = true;
    bool decorations = true;  // false: the page draws its own title bar; the edges still resize
    bool centered = true;
    bool visible = true;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.txt", "*"
};

}  // namespace vld::desktop
