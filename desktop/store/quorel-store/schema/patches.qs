# The change records of the store and the views its followers start from. The
# patch of each domain and the `PatchKind` union are made from the `domain`
# declarations. They and the patches are kept out of model.hpp, in
# model_patches.hpp: code that neither makes nor reads changes never parses them.
apart

# One change: a domain's patch and the scope naming the record it changes, of
# the same domain.
record GenericPatch
  kind: PatchKind
  scope: Scope

# A patch numbered in the store's gap-free sequence; the patch is shared by the
# record, every broadcast copy of it and the history.
record GenericPatchRecord
  sequence: u32
  patch: shared<GenericPatch>

# A copy of the state with the number of the last patch record applied to it
# (0 before any).
record StoreView
  root: Root
  patch_sequence: u32

# The lengths of a project's undo and redo stacks after a change.
record HistoryUpdate
  project_id: string
  undo: u32
  redo: u32
