// The "Activity log" section of Settings: whether the log is kept on disk,
// and for how long and how large.

import { t } from '../i18n.js';
import { h, fillEl } from '../dom.js';
import { touch } from '../state.js';
import { at, numberInput } from '../inputs.js';
import { check, field, hint, panel } from '../widgets.js';

// log: the working copy's log settings.
export function logPanel(log) {
  const logBody = h('div');
  const drawLog = () => {
    const saving = !!log.save;
    const retention = at('log.retention_days', numberInput(log, 'retention_days', { min: 0, emptyZero: true, placeholder: t('forever') }));
    const maxMb = at('log.max_mb', numberInput(log, 'max_mb', { min: 0, emptyZero: true, placeholder: t('no limit') }));
    retention.disabled = !saving;
    maxMb.disabled = !saving;
    fillEl(logBody,
      check(t('Keep the activity log on disk'), saving, (on) => { log.save = on; touch(); drawLog(); }),
      hint(saving
        ? t('Events survive a restart. The Activity page shows the latest 5000; the export writes all that is stored.')
        : t('Only the latest 5000 events are held, and they are lost when the program stops. Files already on disk stay.')),
      h('div', { class: 'grid' },
        field(t('Keep events for (days)'), retention),
        field(t('Keep at most (MB)'), maxMb)),
      hint(t('Older events are removed a day at a time, so a little more than the limits may remain.')));
  };
  drawLog();
  return panel(t('Activity log'), logBody);
}
