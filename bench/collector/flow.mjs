// The collector's portal flow scripted with playwright-core, for comparison
// with the agent's own automation (bench/collector/run).
//   node flow.mjs ORIGIN UC DOCUMENT COMPETENCE WORK_FOLDER PROFILE SCALE CHROME [JOBS]
// With JOBS (a batch), the jobs run one after another in one browser, each on
// a new page with the others closed and the session cookies cleared, their
// PDFs in WORK_FOLDER/job-1 ... job-JOBS.
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

const [origin, uc, documentNumber, competence, workFolder, profile, scaleText, chrome, jobsText] = process.argv.slice(2);
const scale = Number(scaleText);
const pause = (page, seconds) => page.waitForTimeout(Math.max(1, seconds * 1000 * scale));

const context = await chromium.launchPersistentContext(profile, {
  executablePath: chrome,
  headless: process.env.ARVENDO_HEADLESS === '1',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  acceptDownloads: true,
  viewport: null,
});

async function collect(page, folder) {
  page.on('dialog', (dialog) => dialog.accept());

  async function fill(element, text) {
    await element.click();
    await element.fill('');
    await element.type(text, { delay: 80 * scale });
    await element.press('Tab');
    await pause(page, 1);
  }

  await page.goto(origin + '/', { waitUntil: 'domcontentloaded', timeout: 60000 });
  const ucField = page.locator('#WEBDOOR_headercorporativogo_txtUC');
  const documentField = page.locator('#WEBDOOR_headercorporativogo_txtDocumento');
  await ucField.waitFor({ state: 'visible' });
  await pause(page, 3);
  await fill(ucField, uc);
  await fill(documentField, documentNumber);
  await pause(page, 2);
  await page.getByRole('button', { name: /^Entrar$|^Continuar$|^Confirmar$/i }).first().click({ timeout: 20000 });
  await page.getByText(/^Contas$/i).first().waitFor({ timeout: 45000 });
  await pause(page, 3);

  await page.goto(origin + '/AgenciaGO/Servi%C3%A7os/aberto/SegundaVia.aspx', {
    waitUntil: 'domcontentloaded',
    timeout: 60000,
  });
  await pause(page, 2);
  const combo = page.locator('#CONTENT_comboBoxUC');
  await combo.waitFor({ state: 'visible', timeout: 30000 });
  const wanted = uc.replace(/^0+/, '');
  const digits = (text) => (text ?? '').replace(/\D/g, '').replace(/^0+/, '');
  const options = combo.locator('option');
  let chosen = null;
  for (let i = 0; i < (await options.count()); i++) {
    const option = options.nth(i);
    const value = (await option.getAttribute('value')) ?? '';
    if (digits(await option.innerText()) === wanted || digits(value) === wanted) {
      chosen = value;
      break;
    }
  }
  if (chosen === null) throw new Error('UC not offered');
  await combo.selectOption(chosen);
  await pause(page, 1);
  await page.locator('#CONTENT_cbTipoEmissao').selectOption('completa');
  await page.locator('#CONTENT_cbMotivo').selectOption('ESV05');
  await pause(page, 2);
  await page.locator('#CONTENT_btEnviar:visible,#CONTENT_btnEmitir:visible').first().click({ timeout: 20000 });
  await pause(page, 8);

  const rows = page.locator('table tr:visible');
  let target = null;
  for (let i = 0; i < (await rows.count()); i++) {
    const row = rows.nth(i);
    const text = await row.innerText({ timeout: 3000 });
    const match = /\b(JAN|FEV|MAR|ABR|MAI|JUN|JUL|AGO|SET|OUT|NOV|DEZ|0?[1-9]|1[0-2])\s*\/\s*(20\d{2})\b/.exec(
      text.toUpperCase(),
    );
    if (!match) continue;
    const months = 'JAN FEV MAR ABR MAI JUN JUL AGO SET OUT NOV DEZ'.split(' ');
    const month = months.includes(match[1]) ? months.indexOf(match[1]) + 1 : Number(match[1]);
    const reference = `${match[2]}-${String(month).padStart(2, '0')}`;
    if (reference === competence) {
      target = row;
      break;
    }
  }
  if (!target) throw new Error('reference not listed');
  await page.screenshot({ path: path.join(folder, 'invoice-list.png'), fullPage: true });
  const downloadSeen = page.waitForEvent('download', { timeout: 70000 });
  await target.locator('a, button').filter({ hasText: /download/i }).first().click({ timeout: 20000 });
  await pause(page, 0.5);
  await page.locator('#CONTENT_btnModal:visible').first().click({ timeout: 10000 });
  const download = await downloadSeen;
  const file = path.join(folder, competence + '.pdf');
  await download.saveAs(file);
  if (readFileSync(file).subarray(0, 5).toString() !== '%PDF-') throw new Error('not a PDF');
  console.log(file);
}

try {
  if (jobsText === undefined) {
    await collect(context.pages()[0] ?? (await context.newPage()), workFolder);
  } else {
    for (let job = 1; job <= Number(jobsText); job++) {
      const page = job === 1 ? context.pages()[0] ?? (await context.newPage()) : await context.newPage();
      if (job > 1) {
        for (const other of context.pages()) if (other !== page) await other.close();
        const lasting = (await context.cookies()).filter((cookie) => cookie.expires !== -1);
        await context.clearCookies();
        if (lasting.length) await context.addCookies(lasting);
      }
      const folder = path.join(workFolder, `job-${job}`);
      mkdirSync(folder, { recursive: true });
      await collect(page, folder);
    }
  }
} finally {
  await context.close();
}
