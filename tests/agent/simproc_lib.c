/* A library of a test package that simproc maps with --lib. */
int simproc_lib_version(void)
{
    return 1;
}
