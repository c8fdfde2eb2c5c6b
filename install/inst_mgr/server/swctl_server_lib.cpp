// libswctl_server: filled in by the component that owns this folder.
namespace {}
