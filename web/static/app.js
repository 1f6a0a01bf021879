// Halvora's own behaviour on top of server-rendered pages. Every page works without it: the
// forms post and the links load whole pages. With it, preferences are saved in place, the user
// table refreshes through htmx with the address kept in step, and user details open in a
// dialog. Listeners are delegated to the document, so content swapped in later needs nothing.
(() => {
  'use strict';

  const root = document.documentElement;
  const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');

  const themeNames = {dark: 'Scuro', light: 'Chiaro'};

  function announce(text) {
    const live = document.getElementById('live-status');
    if (!live) return;
    // Clearing first makes a repeated message be read again.
    live.textContent = '';
    window.setTimeout(() => {
      live.textContent = text;
    }, 50);
  }

  function showError(text) {
    const main = document.getElementById('main');
    if (!main) return;
    let box = main.querySelector('.flash-error[data-from-script]');
    if (!box) {
      box = document.createElement('p');
      box.className = 'flash flash-error';
      box.setAttribute('role', 'alert');
      box.dataset.fromScript = '';
      main.prepend(box);
    }
    box.textContent = text;
  }

  // ---- Theme ----------------------------------------------------------------------------

  // The saved preference wins; without one the browser's colour scheme decides.
  function effectiveTheme() {
    const saved = root.dataset.theme;
    if (saved === 'dark' || saved === 'light') return saved;
    return darkScheme.matches ? 'dark' : 'light';
  }

  // The switch names the theme a press turns on, in its label and (by its value) its icon.
  function syncThemeToggles() {
    const next = effectiveTheme() === 'dark' ? 'light' : 'dark';
    for (const button of document.querySelectorAll('.theme-toggle')) {
      button.value = next;
      const label = button.querySelector('.theme-label');
      if (label) label.textContent = `Tema ${themeNames[next].toLowerCase()}`;
    }
  }

  function applyTheme(theme) {
    root.dataset.theme = theme;
    syncThemeToggles();
    for (const el of document.querySelectorAll('[data-pref-show="theme"]')) {
      el.textContent = themeNames[theme];
    }
    announce(`Tema ${themeNames[theme].toLowerCase()} attivato`);
  }

  // ---- Language -------------------------------------------------------------------------

  function applyLanguage(code) {
    let name = code;
    for (const option of document.querySelectorAll('.lang-option')) {
      const current = option.value === code;
      if (current) {
        option.setAttribute('aria-current', 'true');
        name = option.textContent.trim();
      } else {
        option.removeAttribute('aria-current');
      }
    }
    for (const dropdown of document.querySelectorAll('.language-dropdown')) {
      const summary = dropdown.querySelector('summary');
      summary.setAttribute('aria-label', `Lingua: ${name}`);
      summary.querySelector('.lang-current').textContent = name;
      dropdown.open = false;
      summary.focus();
    }
    root.dataset.lang = code;
    for (const el of document.querySelectorAll('[data-pref-show="lang"]')) el.textContent = name;
    announce(`Lingua impostata: ${name}`);
  }

  // ---- Preference forms: posted in place, the page updated on 204 ------------------------

  async function savePreference(form, field, value) {
    const response = await fetch(form.action, {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: new URLSearchParams([[field, value]]),
    });
    if (response.status !== 204) throw new Error(`status ${response.status}`);
  }

  document.addEventListener('submit', async (event) => {
    const form = event.target;
    const kind = form.dataset && form.dataset.preference;
    if (!kind) return;
    const button = event.submitter;
    if (!button || !button.name) return;
    event.preventDefault();
    const value = button.value;
    // Every choice of the form waits for this answer, so two quick clicks cannot race.
    const buttons = Array.from(form.elements).filter((el) => el.tagName === 'BUTTON');
    for (const b of buttons) b.disabled = true;
    try {
      await savePreference(form, button.name, value);
      if (kind === 'theme')
        applyTheme(value);
      else if (kind === 'lang')
        applyLanguage(value);
    } catch (err) {
      showError('Impossibile salvare la preferenza. Riprova.');
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  });

  // ---- Dropdowns: Escape, focus leaving and a click elsewhere close them; Up and Down move --

  function menuChoices(dropdown) {
    return Array.from(dropdown.querySelectorAll('.dropdown-menu button:not([disabled])'));
  }

  document.addEventListener('keydown', (event) => {
    const dropdown = event.target.closest && event.target.closest('details.dropdown');
    if (!dropdown) return;
    const summary = dropdown.querySelector('summary');
    if (event.key === 'Escape' && dropdown.open) {
      event.preventDefault();
      dropdown.open = false;
      summary.focus();
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const choices = menuChoices(dropdown);
    if (choices.length === 0) return;
    event.preventDefault();
    dropdown.open = true;
    const at = choices.indexOf(event.target);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    // From the summary Down goes to the first choice and Up to the last; the ends wrap.
    const next = at < 0 ? (step > 0 ? 0 : choices.length - 1) :
                          (at + step + choices.length) % choices.length;
    choices[next].focus();
  });

  document.addEventListener('focusout', (event) => {
    const dropdown = event.target.closest && event.target.closest('details.dropdown[open]');
    if (!dropdown) return;
    const to = event.relatedTarget;
    // Focus that only leaves the page (another window) keeps the menu as it was.
    if (!to && !document.hasFocus()) return;
    if (!to || !dropdown.contains(to)) dropdown.open = false;
  });

  document.addEventListener('click', (event) => {
    for (const open of document.querySelectorAll('details.dropdown[open]')) {
      if (!open.contains(event.target)) open.open = false;
    }
  });

  // ---- Users table: address in step with the table --------------------------------------

  let restoring = false;

  function sameAddress(url) {
    return new URL(url, window.location.href).href === window.location.href;
  }

  // After a refresh: the address shows the table's query, and the form carries its
  // sorting and page size into the next search. Typing a search replaces the entry that the
  // same typing made, so Back leaves the search instead of stepping through each prefix.
  function tableRefreshed(typing) {
    const table = document.getElementById('users-table');
    if (!table) return;
    const url = table.dataset.href;
    if (url) {
      const state = {usersTable: true, typing};
      const current = window.history.state;
      if (restoring || (typing && current && current.typing)) {
        window.history.replaceState(
            {...state, typing: restoring ? current?.typing : typing}, '', url);
      } else if (!sameAddress(url)) {
        window.history.pushState(state, '', url);
      }
    }
    restoring = false;
    restoreFocus();
    // The summary, once per refresh, for those who cannot see the table change.
    const summary = document.getElementById('users-summary');
    if (summary) announce(summary.textContent.trim());
    const form = document.getElementById('users-search');
    if (!form) return;
    form.elements.sort.value = table.dataset.sort;
    form.elements.dir.value = table.dataset.dir;
    const size = form.elements.pageSize;
    if (![...size.options].some((o) => o.value === table.dataset.pageSize)) {
      size.add(new Option(table.dataset.pageSize, table.dataset.pageSize), 0);
    }
    size.value = table.dataset.pageSize;
  }

  // After a refresh, focus goes back to the control that asked for it (the same header or
  // pager link in the new table), or to the caption when the new table lacks it; a person who
  // moved on meanwhile keeps their place. `refocus` is null when focus was elsewhere.
  let refocus = null;

  function restoreFocus() {
    if (refocus === null) return;
    const key = refocus;
    refocus = null;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const table = document.getElementById('users-table');
    if (!table) return;
    const control = key && table.querySelector(`[data-focus-key="${CSS.escape(key)}"]`);
    const target = control || document.getElementById('users-summary');
    if (target) target.focus();
  }

  window.addEventListener('popstate', (event) => {
    if (!event.state || !event.state.usersTable) return;
    const table = document.getElementById('users-table');
    if (!table || !window.htmx) return;
    const params = new URLSearchParams(window.location.search);
    const q = document.getElementById('users-q');
    if (q) q.value = params.get('q') || '';
    restoring = true;
    window.htmx.ajax('GET', `/admin/users/table${window.location.search}`, {
      source: table,
      target: '#users-table',
      swap: 'outerHTML',
    });
  });

  if (document.getElementById('users-table')) {
    window.history.replaceState({usersTable: true, typing: false}, '', window.location.href);
  }

  // ---- User details dialog --------------------------------------------------------------

  let opener = null;

  document.addEventListener('htmx:beforeRequest', (event) => {
    const elt = event.detail.elt;
    if (elt && elt.classList && elt.classList.contains('user-open')) opener = elt;
    const table = document.getElementById('users-table');
    if (table && event.detail.target === table) {
      table.setAttribute('aria-busy', 'true');
      const active = document.activeElement;
      refocus = active && table.contains(active) ? active.dataset.focusKey || '' : null;
    }
  });

  // A fragment request that the server redirected (the session ended, or the role was taken
  // away) comes back as a whole page, which must not be swapped into this one. Loading this
  // page again lets its guard lead to the login or forbidden page.
  document.addEventListener('htmx:beforeSwap', (event) => {
    const xhr = event.detail.xhr;
    const path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (!xhr || !xhr.responseURL || !path) return;
    if (new URL(xhr.responseURL).pathname === new URL(path, window.location.href).pathname) return;
    event.detail.shouldSwap = false;
    window.location.reload();
  });

  document.addEventListener('htmx:afterSwap', (event) => {
    const target = event.detail.target;
    if (target && target.id === 'user-dialog' && !target.open) target.showModal();
  });

  document.addEventListener('htmx:afterSettle', (event) => {
    const path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (!path || !path.startsWith('/admin/users/table')) return;
    const trigger = event.detail.requestConfig.triggeringEvent;
    tableRefreshed(Boolean(trigger && trigger.type === 'input'));
  });

  // A refresh that failed, answered or not: the table is no longer busy.
  function requestFailed(message) {
    const table = document.getElementById('users-table');
    if (table) table.removeAttribute('aria-busy');
    restoring = false;
    showError(message);
  }

  document.addEventListener('htmx:responseError', (event) => {
    const path = event.detail.requestConfig && event.detail.requestConfig.path;
    requestFailed(path && path.includes('/modal') ?
                      'Impossibile aprire i dettagli dell’utente.' :
                      'Impossibile aggiornare l’elenco. Riprova.');
  });

  document.addEventListener('htmx:sendError', () => {
    requestFailed('Il server non risponde. Controlla la connessione e riprova.');
  });

  // `close` does not bubble; a capturing listener sees it. Focus goes back to the row.
  document.addEventListener(
      'close',
      (event) => {
        const dialog = event.target;
        if (!dialog || dialog.id !== 'user-dialog') return;
        const detail = dialog.querySelector('[data-user-id]');
        let back = opener && opener.isConnected ? opener : null;
        if (!back && detail) {
          const row =
              document.querySelector(`tr[data-user-id="${CSS.escape(detail.dataset.userId)}"]`);
          back = row && row.querySelector('.user-open');
        }
        opener = null;
        if (back) back.focus();
      },
      true,
  );

  // A click on the backdrop (the dialog element itself, outside its article) closes it.
  document.addEventListener('click', (event) => {
    const dialog = event.target;
    if (dialog instanceof HTMLDialogElement && dialog.open && dialog.id === 'user-dialog') {
      dialog.close();
    }
  });

  // ---- Password fields: a show/hide switch, and the rule for new passwords ----------------

  // The service takes at most 72 bytes of UTF-8 and refuses a password of blanks only; the
  // server's answer stays as it is, this only spares a round trip that empties the field.
  const kMaxPasswordBytes = 72;
  const utf8 = new TextEncoder();

  function passwordProblem(value) {
    if (/^\s*$/u.test(value)) return 'La password non può essere vuota o fatta solo di spazi.';
    const bytes = utf8.encode(value).length;
    if (bytes > kMaxPasswordBytes) {
      return `La password occupa ${bytes} byte: al massimo ${kMaxPasswordBytes}.`;
    }
    return '';
  }

  function showPasswordProblem(input, text) {
    const id = `${input.id}-error`;
    let box = document.getElementById(id);
    if (!box) {
      box = document.createElement('small');
      box.id = id;
      box.className = 'field-error';
      input.closest('.password-field').after(box);
    }
    box.textContent = text;
    box.hidden = !text;
    const described = (input.getAttribute('aria-describedby') || '').split(/\s+/).filter(
        (t) => t && t !== id);
    if (text) {
      input.setAttribute('aria-invalid', 'true');
      described.unshift(id);
    } else {
      input.removeAttribute('aria-invalid');
    }
    input.setAttribute('aria-describedby', described.join(' '));
  }

  document.addEventListener('submit', (event) => {
    const form = event.target;
    if (!form.querySelectorAll) return;
    let first = null;
    for (const input of form.querySelectorAll('input[data-password-rule]')) {
      const problem = passwordProblem(input.value);
      showPasswordProblem(input, problem);
      if (problem && !first) first = input;
    }
    if (first) {
      event.preventDefault();
      first.focus();
    }
  });

  // Once a problem shows, it follows the typing.
  document.addEventListener('input', (event) => {
    const input = event.target;
    if (!input.matches || !input.matches('input[data-password-rule][aria-invalid="true"]')) return;
    showPasswordProblem(input, passwordProblem(input.value));
  });

  // A plain button (never a submit) beside each password field, pressed while the text shows.
  function addPasswordSwitches() {
    for (const field of document.querySelectorAll('.password-field')) {
      const input = field.querySelector('input');
      if (!input || field.querySelector('.password-toggle')) continue;
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'password-toggle secondary outline';
      button.setAttribute('aria-pressed', 'false');
      button.setAttribute('aria-controls', input.id);
      // A short visible word; readers hear what it shows.
      const hidden = document.createElement('span');
      hidden.className = 'visually-hidden';
      hidden.textContent = ' password';
      button.append('Mostra', hidden);
      field.classList.add('has-toggle');
      field.append(button);
    }
  }

  document.addEventListener('click', (event) => {
    const button = event.target.closest && event.target.closest('.password-toggle');
    if (!button) return;
    const input = document.getElementById(button.getAttribute('aria-controls'));
    if (!input) return;
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    button.setAttribute('aria-pressed', String(show));
  });

  // ---- Dates: in the page's language and the reader's time zone ------------------------

  // The server writes its own local time as the fallback; the datetime attribute is exact.
  const dateFormat =
      new Intl.DateTimeFormat(root.lang || 'it', {dateStyle: 'medium', timeStyle: 'short'});

  function formatTimes(scope) {
    if (!scope || !scope.querySelectorAll) return;
    for (const el of scope.querySelectorAll('time[datetime]:not([data-formatted])')) {
      const at = new Date(el.dateTime);
      if (Number.isNaN(at.getTime())) continue;
      el.textContent = dateFormat.format(at);
      el.dataset.formatted = '';
    }
  }

  document.addEventListener('htmx:load', (event) => formatTimes(event.detail.elt));

  // ---- Back-forward cache ---------------------------------------------------------------

  // Pages are never stored, but a browser may still restore one from memory on Back; after a
  // logout that would show a private page again. Asking the server lets its guard decide.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) window.location.reload();
  });

  // ---- Start ----------------------------------------------------------------------------

  syncThemeToggles();
  darkScheme.addEventListener('change', syncThemeToggles);
  addPasswordSwitches();
  formatTimes(document);
})();
