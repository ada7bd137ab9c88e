#pragma once

namespace quorel {

// The program's entry for every process kind; returns the exit status.
int main(int argc, char** argv);

}  // namespace quorel
