#pragma once

// The developer tools' entry functions. The tools' sources compile a few to a
// unit in the tools' libraries (they parse the same heavy headers); each
// tool's executable is main.cpp calling its tool's function.

namespace quorel::tool {

namespace actor_sim {
int run(int argc, char** argv);
}
namespace command_sim {
int run(int argc, char** argv);
}
namespace dialog_sim {
int run(int argc, char** argv);
}
namespace ipc {
int run(int argc, char** argv);
}
namespace menu_sim {
int run(int argc, char** argv);
}
namespace resource_probe {
int run(int argc, char** argv);
}
namespace shm {
int run(int argc, char** argv);
}
namespace tasks {
int run(int argc, char** argv);
}
namespace window_sim {
int run(int argc, char** argv);
}

}  // namespace quorel::tool
