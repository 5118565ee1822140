// The packaged page of an Alpha UI boot test: reports what the boot step left on the screen.
// The runner (alpha_ui_boot_e2e.sh) decides from the report and from "state.yaml".
(async () => {
  const {report, until} = e2e;
  const texts = () => document.body?.innerText || '';
  await until(() => document.querySelector('.rollback-notice') || location.protocol === 'alpha-ui:', 15000);
  await report('boot-page', true, {
    url: location.href,
    rollbackNotice: document.querySelector('.rollback-notice')?.textContent || null,
    text: texts().slice(0, 200),
  });
})();
