# The benchmark runs NumPy through the worktree's virtual environment.
target_compile_definitions(${name} PRIVATE KEZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
