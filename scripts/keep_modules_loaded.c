/* Preloaded into the sanitizer test run by scripts/checks.sh: dlclose leaves every module
 * mapped until the process exits.
 *
 * The plug-in keeps its particle field until the host's exit message, which reaches it only
 * through the Windows configuration window. Natively nothing can send it, so a test or tool
 * that unloads the module drops the field's only reference with the module's data, and
 * LeakSanitizer reports the block as leaked from an unknown module. Kept loaded, the field
 * stays reachable through the module's own pointer, as it is in a host, and every other leak
 * (a field the plug-in itself loses track of, say) is still reported. */
int dlclose(void* handle)
{
    (void)handle;
    return 0;
}
