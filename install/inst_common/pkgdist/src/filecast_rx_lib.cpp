// libfilecast_rx: filled in by the component that owns this folder.
namespace
{
}
